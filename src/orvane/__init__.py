"""
    Orvane: a runtime for dataflow graphs.

    A graph is a tuple of nodes, stepped in order by the native driver
    ``orvane.proc.roundrun``; the signals that the nodes return decide
    whether the graph goes on, resets or exits (see ``orvane.signal``).

"""
