// Store URLs in log and error texts (tracking and tuning stores): the masking
// itself lives with the other redactions in net/redact.hpp.
#pragma once
#include <lumora/net/redact.hpp>

namespace lumora::tracking {

using lumora::net::redact_text;
using lumora::net::redact_url;

} // namespace lumora::tracking
