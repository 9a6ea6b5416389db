from django.apps import AppConfig


class FilesConfig(AppConfig):
    name = "quop.files"
    # The label of the app's first home, so nothing keyed on it changes.
    label = "files"
    verbose_name = "Files in the storage root"

    def ready(self):
        # Another project's settings without quop's stop its start here.
        from quop.defaults import check_settings
        check_settings()
        # Connects what a worker does at its start.
        from . import worker  # noqa: F401
