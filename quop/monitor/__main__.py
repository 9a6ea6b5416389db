import sys
from importlib.util import find_spec

# Flower is the monitor extra's: without it, one line rather than a traceback.
if find_spec("flower") is None:
    sys.exit('quop.monitor: Flower is not installed; install the monitor extra: pip install "quop[monitor]"')

from .command import main  # noqa: E402

sys.exit(main())
