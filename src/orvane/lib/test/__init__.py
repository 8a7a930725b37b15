"""
    Components for testing graphs.

"""
