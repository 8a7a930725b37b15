"""
Orvane's component library.

"""
