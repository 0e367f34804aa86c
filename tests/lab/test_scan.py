#!/usr/bin/env python3
"""POST /scan end to end in the lab: the real helper in the desktop namespace,
driven over HTTP, probing dropbear routers and misbehaving peers in the router
namespace. Pins are seeded through the state file before the helper starts.

    HELPER_BINARY=build/apps/install-helper/lumora-install-helper python3 tests/lab/test_scan.py

Needs root; exits 77 (skipped) where network namespaces cannot be made."""

import json
import os
import unittest

import labkit as lab

HELPER = os.environ.get("HELPER_BINARY", "")
GATEWAY = "192.168.1.1"
PASSWORD = "lab-router-pass"  # the scan never logs in: no password reaches the routers
OTHER_PIN = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
CANDIDATE_KEYS = ["ip", "source", "sshReachable", "fingerprintState", "hostKeyFingerprint", "recommended"]


def unreachable(ip):
    return {"ip": ip, "source": "known_ip", "sshReachable": False, "fingerprintState": "unknown", "recommended": False}


class scanLab(lab.LabTestCase):
    @classmethod
    def setUpClass(cls):
        if not HELPER or not os.path.exists(HELPER):
            raise unittest.SkipTest("HELPER_BINARY is not set to the helper binary")
        super().setUpClass()

    def scan(self, pins=None):
        """Runs one scan with a fresh helper; gives (parsed body, key order, seconds)."""
        helper = self.lab.start_helper(HELPER, state=pins or {})
        reply = lab.Page.in_lab(self.lab, helper, lab.PANEL_ORIGIN).scan()
        self.assertEqual(reply["status"], 200, reply)
        pairs = json.loads(reply["body"], object_pairs_hook=lambda p: p)
        body = json.loads(reply["body"])
        print("  scan %s: %.2f s" % (self.id().rsplit(".", 1)[-1], reply["seconds"]), flush=True)
        # Members in the order of the reply table.
        top = [k for k, _ in pairs]
        self.assertEqual(top, (["recommendedTargetIp"] if "recommendedTargetIp" in body else []) + ["candidates"])
        for candidate in dict(pairs)["candidates"]:
            keys = [k for k, _ in candidate]
            self.assertEqual(keys, [k for k in CANDIDATE_KEYS if k in keys])
        return body


class GatewayAndDeadAddresses(scanLab):
    """The gateway is a router with three host keys; 192.168.98.1 speaks HTTP on
    port 22; 192.168.99.1 is dropped in the router, so its probe times out."""

    hosts = {
        GATEWAY: lab.Dropbear(keys=lab.ALL_KEYS, password=PASSWORD),
        "192.168.98.1": lab.Garbage(close=True),
    }

    def gateway(self, state, recommended, fingerprint):
        return {
            "ip": GATEWAY,
            "source": "default_gateway",
            "sshReachable": True,
            "fingerprintState": state,
            "hostKeyFingerprint": fingerprint,
            "recommended": recommended,
        }

    def test_gateway_is_new_and_recommended(self):
        fp = self.lab.fingerprint(GATEWAY, "ecdsa")  # the first of the offered algorithms it has
        body = self.scan()
        self.assertEqual(
            body,
            {
                "recommendedTargetIp": GATEWAY,
                "candidates": [
                    self.gateway("new", True, fp),
                    unreachable("192.168.98.1"),
                    unreachable("192.168.99.1"),
                ],
            },
        )

    def test_scan_offers_no_password(self):
        """The probe ends at the host key: the router logs the connection and no
        login attempt, and the scan still reports the key."""
        before = len(self.lab.log(GATEWAY))
        body = self.scan()
        self.assertEqual(body["candidates"][0]["hostKeyFingerprint"], self.lab.fingerprint(GATEWAY, "ecdsa"))
        added = self.lab.log(GATEWAY)[before:]
        self.assertIn("connection from", added)
        self.assertNotRegex(added, r"(?i)password|auth succeeded|user 'root'")

    def test_equal_pin_is_trusted(self):
        fp = self.lab.fingerprint(GATEWAY, "ecdsa")
        body = self.scan(pins={GATEWAY: fp})
        self.assertEqual(body["recommendedTargetIp"], GATEWAY)
        self.assertEqual(body["candidates"][0], self.gateway("trusted", True, fp))

    def test_other_pin_is_a_mismatch_and_nothing_is_recommended(self):
        fp = self.lab.fingerprint(GATEWAY, "ecdsa")
        body = self.scan(pins={GATEWAY: OTHER_PIN})
        self.assertEqual(
            body,
            {
                "candidates": [
                    self.gateway("mismatch", False, fp),
                    unreachable("192.168.98.1"),
                    unreachable("192.168.99.1"),
                ]
            },
        )


class MismatchFallsToAnotherRouter(scanLab):
    """Two routers; the gateway's key differs from its pin. 192.168.99.1 accepts
    and stays silent, so its probe must end on the exchange limit."""

    hosts = {
        GATEWAY: lab.Dropbear(keys=lab.ALL_KEYS, password=PASSWORD),
        "192.168.98.1": lab.Dropbear(keys=("ecdsa", "ed25519"), password=PASSWORD),
        "192.168.99.1": lab.Silent(),
    }

    def test_recommendation_falls_to_the_next_reachable_router(self):
        body = self.scan(pins={GATEWAY: OTHER_PIN})
        self.assertEqual(body["recommendedTargetIp"], "192.168.98.1")
        gw, other, silent = body["candidates"]
        self.assertEqual((gw["ip"], gw["fingerprintState"], gw["recommended"]), (GATEWAY, "mismatch", False))
        self.assertEqual(
            other,
            {
                "ip": "192.168.98.1",
                "source": "known_ip",
                "sshReachable": True,
                "fingerprintState": "new",
                "hostKeyFingerprint": self.lab.fingerprint("192.168.98.1", "ecdsa"),
                "recommended": False,
            },
        )
        self.assertEqual(silent, unreachable("192.168.99.1"))


if __name__ == "__main__":
    lab.exit_if_unavailable()
    unittest.main(verbosity=2)
