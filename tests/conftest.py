# The tests folder is on sys.path (pytest puts conftest folders there), so tests
# import their shared helpers as `support.<module>`.

pytest_plugins = ["support.fixtures"]
