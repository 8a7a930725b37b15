"""
Process support: the native schedule-round driver ``roundrun``.

"""
