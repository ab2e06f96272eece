#!/usr/bin/env python3
"""The include-cycle checks of scripts/check-layers.py on made-up source trees (no build needed).

    python3 tests/scripts/check_layers_test.py
"""
import runpy
import types
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"
# The script's name has a hyphen, so it is loaded by path; its main part does not run.
check_layers = types.SimpleNamespace(**runpy.run_path(str(SCRIPT)))


def tree(**files):
    """Source files as check-layers reads them, each with its includes: the keyword
    wqb__client__alpha_cpp is the file wqb/client/alpha.cpp."""
    def path(name):
        stem, _, suffix = name.rpartition("_")
        return stem.replace("__", "/") + "." + suffix
    return [(path(name), "".join(f'#include "{h}"\n' for h in headers))
            for name, headers in files.items()]


class IncludeCycles(unittest.TestCase):
    def test_a_tree_whose_arrows_all_point_down_passes(self):
        files = tree(common__error_h=[],
                     wqb__session__client_h=["common/error.h"],
                     wqb__client__alpha_cpp=["wqb/session/client.h", "common/error.h"],
                     app_service__pools__pool_h=["wqb/client/alpha.h"],
                     app_service__step2__gen_h=["app_service/pools/pool.h"])
        self.assertEqual(check_layers.include_failures(files), [])

    def test_two_subfolders_of_one_library_that_include_each_other_fail(self):
        files = tree(wqb__session__manager_h=["wqb/client/auth.h"],
                     wqb__client__auth_h=[],
                     wqb__client__alpha_cpp=["wqb/session/client.h"],
                     wqb__session__client_h=[])
        failures = check_layers.include_failures(files)
        self.assertEqual(len(failures), 1, failures)
        self.assertIn("include cycle between subfolders: wqb/client <-> wqb/session", failures[0])
        self.assertIn("wqb/client -> wqb/session at src/wqb/client/alpha.cpp:1", failures[0])
        self.assertIn("wqb/session -> wqb/client at src/wqb/session/manager.h:1", failures[0])

    def test_a_cycle_through_several_subfolders_is_named_once_with_all_its_members(self):
        files = tree(app_service__pools__seed_pool_cpp=["app_service/step2/gen.h",
                                                        "app_service/step3/gen.h"],
                     app_service__pools__pool_h=[],
                     app_service__step2__gen_h=["app_service/pools/pool.h"],
                     app_service__step3__gen_h=["app_service/pools/pool.h"],
                     app_service__stats__dash_cpp=["app_service/pools/pool.h"],
                     wqb__client__a_h=["wqb/session/b.h"],
                     wqb__session__b_h=["wqb/client/a.h"])
        failures = check_layers.include_failures(files)
        self.assertEqual([f.split(" (")[0] for f in failures], [
            "include cycle between subfolders: app_service/pools <-> app_service/step2 <-> "
            "app_service/step3",
            "include cycle between subfolders: wqb/client <-> wqb/session"])

    def test_a_folder_and_its_own_subfolder_in_a_cycle_fail(self):
        files = tree(common__http_h=["common/json/reader.h"],
                     common__json__reader_h=["common/http.h"])
        failures = check_layers.include_failures(files)
        self.assertEqual(len(failures), 1, failures)
        self.assertIn("common <-> common/json", failures[0])

    def test_a_detail_folder_belongs_to_its_parent(self):
        files = tree(common__json__reader_h=["common/json/detail/reader.h"],
                     common__json__record_h=[],
                     common__json__detail__reader_h=["common/json/record.h"])
        self.assertEqual(check_layers.include_failures(files), [])

    def test_a_cycle_between_libraries_is_reported_as_such(self):
        files = tree(storage__db_h=["wqb/session/client.h"],
                     wqb__session__client_h=["storage/db.h"])
        self.assertEqual(check_layers.include_failures(files),
                         ["include cycle between source folders: storage -> wqb -> storage"])


if __name__ == "__main__":
    unittest.main()
