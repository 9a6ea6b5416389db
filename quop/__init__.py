# Load the Celery application whenever Django starts, so that @shared_task
# binds to it (Celery's convention for Django projects).
from .celery import app as celery_app

__all__ = ("celery_app",)
