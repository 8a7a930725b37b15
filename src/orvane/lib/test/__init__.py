"""
Components for testing graphs.

"""
