"""The threading HTTP server of the local stand-ins."""

import sys
from http.server import ThreadingHTTPServer


class QuietThreadingHTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that hung up (timeouts, cancelled jobs, closed sessions) leaves a late answer
        # nowhere to go: not an error of the stand-in.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)
