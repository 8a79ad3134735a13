"""The layering check against plants: includes that only the check reads
(its --plant option), and link lines added to the model it reads."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(SCRIPTS)
sys.path.insert(0, SCRIPTS)

import check_layering  # noqa: E402

# A file, the header planted into it, and what the finding says, or None
# when the include keeps the layering.
PLANTED_INCLUDES = [
    ("app-core/mutate_chats/chats.cpp", "app-core/mutate/operations.h",
     "brackmoor_core_mutate_chats does not link brackmoor_core_mutate, the library of app-core/mutate/"),
    ("app-core/mutate_settings/operations.h", "app-core/mutate/mutation.h",
     "brackmoor_core_mutate_settings does not link brackmoor_core_mutate, the library of app-core/mutate/"),
    ("app-core/core/app_core.h", "services/lock/app_lock.h", "services is a component above or beside app-core"),
    ("common/os/files.cpp", "app-core/core/app_core.h", "app-core is a component above or beside common"),
    ("app-core/neighbours/core_turn_neighbours.h", "app-core/questions/question_set.h",
     "brackmoor_core_neighbours links brackmoor_core_questions only privately, "
     "and this header hands the include on to its users"),
    ("shell/pages/window_scripts.cpp", "common/testing/json_text.h",
     "no library's folder holds common/testing/json_text.h"),
    # Each engine folder is a part with its walls: a unit reaches another
    # only through a declared link.
    ("engine/vault/vault_unit.cpp", "engine/pickers/file_dialogs.h",
     "brackmoor_engine_vault does not link brackmoor_engine_pickers, the library of engine/pickers/"),
    ("engine/app_lock/app_lock_unit.cpp", "engine/host/desktop_host.h",
     "brackmoor_engine_app_lock does not link brackmoor_engine_host, the library of engine/host/"),
    ("engine/project_work/project_work_actions.cpp", "engine/pickers/file_dialogs.h", None),
    ("app-core/mutate/mutation.cpp", "app-core/mutate_skills/specifics.h", None),
    ("app-core/neighbours/core_turn_neighbours.cpp", "app-core/questions/question_set.h", None),
    ("engine/engine_application.cpp", "app-core/mutate/mutation.h", None),
]


class PlantedIncludeTest(unittest.TestCase):
    def test_each_plant_against_the_layering_is_named_with_its_file_line_and_include(self):
        plants = [arg for path, header, _ in PLANTED_INCLUDES for arg in ("--plant", f"{path}:{header}")]
        run = subprocess.run([sys.executable, os.path.join(SCRIPTS, "check_layering.py"), "--root", ROOT, *plants],
                             capture_output=True, text=True)
        expected = []
        for path, header, why in PLANTED_INCLUDES:
            if why is not None:
                with open(os.path.join(ROOT, path), encoding="utf-8") as f:
                    line = len(f.read().splitlines()) + 1
                expected.append(f'{path}:{line}: #include "{header}": {why}')
        self.assertEqual(run.returncode, 1)
        findings = run.stderr.splitlines()
        self.assertEqual(sorted(findings[:-1]), sorted(expected))
        self.assertTrue(findings[-1].startswith(f"{len(expected)} against the layering"), findings[-1])


# A library, a library added to its public links, and the finding.
ADDED_LINKS = [
    ("brackmoor_core_mutate_chats", "brackmoor_core_mutate", "brackmoor_core_mutate_chats links "
     "brackmoor_core_mutate, which links it back: brackmoor_core_mutate -> brackmoor_core_mutate_chats -> "
     "brackmoor_core_mutate"),
    ("brackmoor_core_core", "brackmoor_services_lock", "brackmoor_core_core links brackmoor_services_lock, "
     "of services, a component above or beside app-core"),
    ("brackmoor_shell_link", "brackmoor_core_core", "brackmoor_shell_link links brackmoor_core_core, "
     "of app-core, a component above or beside shell"),
]


class AddedLinkTest(unittest.TestCase):
    def test_each_link_against_the_layers_is_named_with_its_line(self):
        for target, library, why in ADDED_LINKS:
            with self.subTest(target=target, library=library):
                model = check_layering.read_model(ROOT)
                self.assertEqual(check_layering.link_findings(model), [])
                model.targets[target].public.append((library, "planted/CMakeLists.txt:7"))
                self.assertEqual(check_layering.link_findings(model), [f"planted/CMakeLists.txt:7: {why}"])


class ForwardLinkTest(unittest.TestCase):
    def test_a_link_to_a_part_declared_later_in_its_component_is_fine_when_it_makes_no_circle(self):
        model = check_layering.read_model(ROOT)
        records, values = model.targets["brackmoor_core_records"], model.targets["brackmoor_core_values"]
        self.assertGreater(values.order, records.order)
        records.public.append(("brackmoor_core_values", "planted/CMakeLists.txt:7"))
        self.assertEqual(check_layering.link_findings(model), [])


class MapTest(unittest.TestCase):
    """The map in a document against --print-map, and its rewriting."""

    def run_check(self, *args):
        return subprocess.run([sys.executable, os.path.join(SCRIPTS, "check_layering.py"), "--root", ROOT, *args],
                              capture_output=True, text=True)

    def copy(self, text):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "layout.md")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_a_changed_line_of_the_map_is_shown_and_writing_the_map_mends_only_the_map(self):
        printed = self.run_check("--print-map").stdout
        line = next(line for line in printed.splitlines() if line.startswith("engine "))
        document = ("# Layout\n\nBefore the map.\n\n" + check_layering.MAP_BEGIN + "\n```\n" + printed + "```\n"
                    + check_layering.MAP_END + "\n\nAfter the map.\n")
        path = self.copy(document.replace(line, line + ", planted", 1))
        run = self.run_check("--check-map", path)
        self.assertEqual(run.returncode, 1)
        self.assertIn(f"-{line}, planted\n+{line}\n", run.stderr)
        self.assertEqual(self.run_check("--write-map", path).returncode, 0)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), document)
        self.assertEqual(self.run_check("--check-map", path).returncode, 0)

    def test_a_document_without_both_marker_lines_is_refused(self):
        for text in ["# Layout\n", check_layering.MAP_BEGIN + "\n```\n```\n",
                     check_layering.MAP_END + "\n" + check_layering.MAP_BEGIN + "\n",
                     check_layering.MAP_BEGIN + "\n" + check_layering.MAP_BEGIN + "\n"]:
            with self.subTest(text=text):
                run = self.run_check("--check-map", self.copy(text))
                self.assertEqual(run.returncode, 2)
                self.assertIn("holds no map between the lines", run.stderr)


def write_tree(root, files):
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)


# A small tree of three components: `base` below, `top` above it, and a
# newcomer whose CMakeLists.txt the cases write.
SMALL_TREE = {
    "CMakeLists.txt": "add_subdirectory(base)\nadd_subdirectory(top)\nadd_subdirectory(newcomer)\n"
                      "add_subdirectory(tests)\n",
    "cmake/Targets.cmake": "",
    "base/CMakeLists.txt": "brackmoor_component(base)\nbrackmoor_part(brackmoor_base base core)\n",
    "base/core/core.h": "#pragma once\n",
    "base/core/core.cpp": '#include "base/core/core.h"\n',
    "top/CMakeLists.txt": "brackmoor_component(top USES base)\n"
                          "brackmoor_part(brackmoor_top top app PUBLIC_LIBS brackmoor_base_core)\n",
    "top/app/app.cpp": '#include "base/core/core.h"\n',
    "newcomer/part/part.cpp": '#include "base/core/core.h"\n#include "top/app/app.h"\n',
    "tests/CMakeLists.txt": "",
}


class DeclaredComponentTest(unittest.TestCase):
    """Each component's row of the layering is its own CMakeLists.txt's
    declaration: a new component adds no line to the checker."""

    def check(self, newcomer_cmake, *args):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        write_tree(folder.name, dict(SMALL_TREE, **{"newcomer/CMakeLists.txt": newcomer_cmake}))
        args = [arg.format(root=folder.name) for arg in args]
        return folder.name, subprocess.run([sys.executable, os.path.join(SCRIPTS, "check_layering.py"),
                                            "--root", folder.name, *args], capture_output=True, text=True)

    def test_a_new_component_is_held_to_what_its_own_declaration_names(self):
        part = "brackmoor_part(brackmoor_newcomer newcomer part PUBLIC_LIBS brackmoor_base_core brackmoor_top_app)\n"
        cases = [
            ("brackmoor_component(newcomer USES base top)\n" + part, 0, []),
            ("brackmoor_component(newcomer USES base)\n" + part, 1, [
                "newcomer/CMakeLists.txt:2: brackmoor_newcomer_part links brackmoor_top_app, of top, "
                "a component above or beside newcomer",
                'newcomer/part/part.cpp:2: #include "top/app/app.h": top is a component above or beside newcomer']),
            (part, 1, ["newcomer/CMakeLists.txt: declares no component: "
                       "brackmoor_component(newcomer USES ...) (cmake/Parts.cmake)"]),
            ("brackmoor_component(newcomer USES base later)\n" + part, 1, [
                "newcomer/CMakeLists.txt:1: newcomer uses later, which is no component declared before it"]),
            ("brackmoor_component(other USES base top)\n" + part, 1, [
                "newcomer/CMakeLists.txt:1: newcomer/CMakeLists.txt declares the component other: "
                "a component is named by its folder",
                "newcomer/CMakeLists.txt: declares no component: "
                "brackmoor_component(newcomer USES ...) (cmake/Parts.cmake)"]),
        ]
        for cmake, code, findings in cases:
            with self.subTest(cmake=cmake):
                _, run = self.check(cmake)
                self.assertEqual(run.returncode, code, run.stderr)
                errors = run.stderr.splitlines()
                if errors and errors[-1].endswith("files read)"):
                    errors = errors[:-1]
                self.assertEqual(sorted(errors), sorted(findings))

    def test_the_map_of_a_missing_document_is_written_whole_with_the_declared_rows(self):
        root, run = self.check("brackmoor_component(newcomer USES base top)\n"
                               "brackmoor_part(brackmoor_newcomer newcomer part PUBLIC_LIBS brackmoor_top_app)\n",
                               "--write-map", "{root}/map.md")
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(root, "map.md"), encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith(check_layering.MAP_HEAD + check_layering.MAP_BEGIN + "\n```\n"), text)
        self.assertIn("\nnewcomer    top, base\ntop         base\nbase        (nothing of ours)\n", text)
        self.assertIn("\nnewcomer\n  part  top/app\n", text)


if __name__ == "__main__":
    unittest.main()
