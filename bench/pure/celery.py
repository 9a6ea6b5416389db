# The quop project's Celery application as plain Python, for comparison.

import os
from celery import Celery

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "quop.settings")

app = Celery(
    "quop",
    task_routes={
        "unzip": {"queue": "quop"},
        "delete_path": {"queue": "quop"},
        "download": {"queue": "quop"},
    },
)

app.config_from_object("django.conf:settings", namespace="CELERY")

app.autodiscover_tasks()
