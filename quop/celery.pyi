# The native module's public face, for editors and type checkers: importing
# quop.celery leaves the configured application in `app`.
import os as os

from celery import Celery as Celery

app: Celery
