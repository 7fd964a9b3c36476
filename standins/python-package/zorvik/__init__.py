"""Minimal stand-in of the driving package: profiles a Python script through libpyzorvik.

`profiler.profiler_init` records this package's directory; the profiler then treats files
below it as its own and leaves them out of the profile.
"""
