"""A unittest base class for tests that share one lab."""

import unittest

from .netns import Lab


class LabTestCase(unittest.TestCase):
    """One lab for all tests of a class: `hosts` in the router namespace (None:
    the default router), and whatever the class method `set_up_lab` adds. The
    lab is removed after the class's last test, and at once when setting it up
    fails."""

    hosts = None
    lab = None

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(hosts=cls.hosts)
        cls.lab.__enter__()
        try:
            cls.set_up_lab()
        except BaseException:
            cls.lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.lab is not None:
            cls.lab.close()

    @classmethod
    def set_up_lab(cls):
        pass
