// zan-server --drain <addr>:<port>: asks the server whose metrics listener is there to drain, then
// waits until that server has exited, so that a stop script (or a Kubernetes preStop hook, which has
// no POST of its own) returns only once every game of the server has ended.
#pragma once

// POST /drain to the listener at the numeric address text, then holds a connection to it open, and
// opens another each time the server closes one, until a connection is refused: the server is gone.
// Returns the exit status after its message: 0 drained, 1 not reached or refused, 2 a bad address.
int drain_remote(const char* listen_text);
