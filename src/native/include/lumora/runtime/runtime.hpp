// The library's native runtime: include this in every module.
#pragma once
#include <lumora/runtime/args.hpp>
#include <lumora/runtime/classes.hpp>
#include <lumora/runtime/coro.hpp>
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/interop.hpp>
#include <lumora/runtime/json.hpp>
#include <lumora/runtime/module.hpp>
#include <lumora/runtime/names.hpp>
#include <lumora/runtime/pyops.hpp>
#include <lumora/runtime/loop.hpp>
#include <lumora/runtime/safety.hpp>
