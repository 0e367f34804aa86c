#!/usr/bin/env python3
"""Runs the dial, probe and discovery tests of the lab gtest binary inside the
lab's desktop namespace, against dropbear routers and misbehaving port-22 peers.

Needs root; exits 77 (skipped) where network namespaces cannot be made.
LAB_TESTS_BINARY names the gtest binary (CTest sets it)."""

import os
import sys
import unittest

import labkit as lab

PASSWORD = "lab-router-pass"


class DialLab(unittest.TestCase):
    def test_lab_binary(self):
        binary = os.environ.get("LAB_TESTS_BINARY")
        self.assertTrue(binary and os.path.exists(binary), "LAB_TESTS_BINARY is not set to the lab_tests binary")
        hosts = {
            "192.168.1.1": lab.Dropbear(keys=("ed25519", "ecdsa", "rsa"), password=PASSWORD),
            "192.168.1.3": lab.Dropbear(keys=("ecdsa", "ed25519"), password=PASSWORD),
            "192.168.1.4": lab.Dropbear(keys=("rsa", "ed25519"), password=PASSWORD),
            "192.168.1.5": lab.Silent(),
            "192.168.1.6": lab.Garbage(),
            "192.168.1.7": lab.Refuse(),
            "192.168.1.8": lab.Garbage(data=b"\x00\xffnot ssh\r\n", close=True),
        }
        with lab.Lab(hosts=hosts) as l:
            env = {
                "LAB_PASSWORD": PASSWORD,
                # The first algorithm of the offered list that the router has
                # a key for: ecdsa before rsa before ed25519.
                "LAB_FP_ALL": l.fingerprint("192.168.1.1", "ecdsa"),
                "LAB_FP_ECDSA_ED": l.fingerprint("192.168.1.3", "ecdsa"),
                "LAB_FP_RSA_ED": l.fingerprint("192.168.1.4", "rsa"),
                "LAB_ROUTER_LOG": l.logs["192.168.1.1"],
            }
            proc = l.run_in_desktop([binary, "--gtest_color=no", "--gtest_filter=labTest.*"], env=env, timeout=540)
            sys.stdout.write(proc.stdout)
            sys.stderr.write(proc.stderr)
            self.assertEqual(proc.returncode, 0, "lab_tests failed")
            self.assertNotIn("[  SKIPPED ]", proc.stdout, "lab_tests skipped inside the lab")


if __name__ == "__main__":
    lab.exit_if_unavailable()
    unittest.main()
