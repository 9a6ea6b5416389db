"""Kombu's Redis tests that check what the project's transport does otherwise, on purpose.

Each runs on the project's transport as an expected failure, strictly: one
that comes to pass there fails the run until it leaves this table.
docs/brokers.md says what each protects and where the project's own tests
show that it holds. Keys: the test's file and name under t/integration,
every parameter variant included (both connections, plain and with a
global_keyprefix).
"""
REPLACED = {
    "test_redis.py::test_RedisPriority::test_publish_requeue_consume":
        "a requeued message goes back to the head of its queue, not to the tail",
    "test_redis.py::test_RedisRestoreVisible::test_restore_visible_requeues_expired_unacked":
        "looks for the message in Kombu's unacked hash, which held lists replace",
    "test_redis.py::test_RedisRestoreAtShutdown::test_unacked_message_requeued_on_connection_close":
        "looks for the message in Kombu's unacked hash, which held lists replace",
    "test_redis.py::test_RedisRestoreBindingLookupFailure::test_failed_requeue_keeps_message_unacked":
        "looks for the message in Kombu's unacked hash, which held lists replace",
    "test_redis.py::test_RedisRestoreBindingLookupFailure::test_failed_restore_visible_keeps_message_unacked":
        "looks for the message in Kombu's unacked hash, which held lists replace",
    "test_redis_brpop_qos.py::test_hub_pauses_pending_brpop_until_ack":
        "watches Kombu's BRPOP bookkeeping (_brpop_start, _in_poll), where a take is a script",
    "test_redis_brpop_qos.py::test_drain_events_resumes_pending_brpop_without_resending":
        "watches Kombu's BRPOP bookkeeping (_brpop_start, _in_poll), where a take is a script",
}


def replaced(test_id):
    """The reason a test (its id as the outcomes give it) is in REPLACED, or None."""
    name = test_id.partition("[")[0]
    return next((reason for key, reason in REPLACED.items() if name.endswith("/" + key)), None)
