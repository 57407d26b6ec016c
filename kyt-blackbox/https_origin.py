#!/usr/bin/env python3
"""A local HTTPS file server for the release tests.

    https_origin.py ROOT CERT KEY PORT_FILE REQUEST_LOG

Serves the files under ROOT on 127.0.0.1 (a free port, written to PORT_FILE
once it listens) with the given certificate, and appends each request path
to REQUEST_LOG. Ends when the process that started it ends (a test program
that aborted runs no destructor to stop it).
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


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def send_head(self):
        with open(request_log, "a", encoding="utf-8") as log:
            log.write(self.path + "\n")
        return super().send_head()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w", encoding="utf-8") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
