"""
    Orvane's component library.

"""
