"""pytest's hooks for the end-to-end tests."""

from launcher_test_case import LauncherTestCase


def pytest_collection_finish(session):
    """Tells each class of launcher runs which of its tests this run selected."""
    selected = {}
    for item in session.items:
        if item.cls is not None and issubclass(item.cls, LauncherTestCase):
            selected.setdefault(item.cls, set()).add(item.name)
    for cls, tests in selected.items():
        cls.selected_tests = tests
