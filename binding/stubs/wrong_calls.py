# Calls that the stub must refuse: each line says the error that mypy must
# report for it, and no other line may get one.
import _pelta

_pelta.home("1")  # error: arg-type
_pelta.move_absolute(stage=1, position=2)  # error: call-arg
_pelta.save_position(3, 1)  # error: arg-type
_pelta.configure(1)  # error: call-arg
position: str = _pelta.absolute_position(1)  # error: assignment
_pelta.cvar.fd = "7"  # error: assignment
_pelta.save_position(b"positions.txt", 3)
