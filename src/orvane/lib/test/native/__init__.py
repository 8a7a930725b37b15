"""
Test components implemented as native extension modules.

"""
