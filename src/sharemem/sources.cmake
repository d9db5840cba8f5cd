# The shared-memory transport; filled in as it is built.
