"""A tour of _pelta: set up the port and look at the library's globals."""

import _pelta

print("configure() ->", _pelta.configure())
print("cvar ->", _pelta.cvar)
print("cvar.fd ->", _pelta.cvar.fd)
print("cvar.old_termios ->", _pelta.cvar.old_termios)
