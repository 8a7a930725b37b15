"""
``python -m orvane``: the ``orvane`` command (see ``orvane.cli``).

"""

import sys

from orvane.cli import main

if __name__ == "__main__":
    sys.exit(main())
