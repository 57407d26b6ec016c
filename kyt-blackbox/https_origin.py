#!/usr/bin/env python3
"""A local HTTPS file server for the release tests.

    https_origin.py ROOT CERT KEY PORT_FILE REQUEST_LOG

Serves the files under ROOT on 127.0.0.1 (a free port, written to PORT_FILE
once it listens) with the given certificate, and appends each request path
to REQUEST_LOG. Ends when the process that started it ends (a test program
that aborted runs no destructor to stop it).

The Nth request of a path (counted from 1) is served from the file
"<path>.request-N" instead when that exists, and is held, after it has been
logged, for as long as "<path>.request-N.hold" exists: a test can give two
downloads of one path different bytes and order them against each other.
"""
import functools
import http.server
import os
import ssl
import sys
import threading
import time

root, cert, key, port_file, request_log = sys.argv[1:6]
parent = os.getppid()


def end_with_parent():
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


threading.Thread(target=end_with_parent, daemon=True).start()


served = {}
served_lock = threading.Lock()


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def send_head(self):
        with served_lock:
            nth = served.get(self.path, 0) + 1
            served[self.path] = nth
            with open(request_log, "a", encoding="utf-8") as log:
                log.write(self.path + "\n")
        variant = self.path + ".request-%d" % nth
        while os.path.exists(self.translate_path(variant + ".hold")):
            time.sleep(0.02)
        if os.path.exists(self.translate_path(variant)):
            self.path = variant
        return super().send_head()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w", encoding="utf-8") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
