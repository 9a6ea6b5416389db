"""The monitor: Flower on the project's application, and what monitors see.

`python -m quop.monitor` starts Flower (command, with Flower's own changes in
flower_hooks); redact masks the URLs' passwords in the task arguments that
every monitor shows, which the broker and the tasks use as they build
messages and results; reports masks them in the worker's banner,
statistics and bug report, masking those of any text. Nothing here imports
Flower until the monitor starts.
"""
