# Sourced by the bench scripts that start servers of their own. `free_port` prints a TCP port
# free on 127.0.0.1 at the time of the call.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
