"""The result store: the file store the project makes of every file:// URL.

backend is the store, wakeup wakes a sender waiting for a result as soon as a
worker on this machine writes it, and taskids keeps the ids that name
results plain, for every result store.
"""
