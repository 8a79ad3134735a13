"""scripts/house-counts over a small tree whose every figure is known, with
the lines each count must leave out beside those it takes."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TREE = {
    "CMakeLists.txt": "add_subdirectory(common)\nadd_subdirectory(providers)\nadd_subdirectory(pets)\n"
                      "add_subdirectory(engine)\nadd_subdirectory(tests)\n",
    # Two units declared in the engine's list, one in its own folder; the
    # function that defines the call is no unit.
    "engine/CMakeLists.txt": "function(brackmoor_engine_subsystem name)\nendfunction()\n"
                             "# brackmoor_engine_subsystem(commented_out)\n"
                             "brackmoor_engine_subsystem(alpha PUBLIC_LIBS x)\n"
                             "if(ON)\n  brackmoor_engine_subsystem(beta)\nendif()\n",
    "engine/gamma/CMakeLists.txt": "brackmoor_engine_unit(gamma PUBLIC_LIBS x)\n",
    "engine/delta/CMakeLists.txt": "# not a unit: a part of the engine's own\nbrackmoor_part(x y delta)\n",
    "engine/alpha/alpha.cpp": 'if (name == "one") {}\nif (method==  "two" && operation == "three") {}\n'
                              'if (other_name == "no") {}\nif (rename == "no") {}\n',
    "engine/alpha/tests/alpha_test.cpp": 'if (name == "not counted") {}\nstd::mutex not_counted;\n'
                                         "catch (...) {}\n",
    "pets/store/pet_store.h": "#pragma once\n"
                              "std::expected<int, std::string> one();\n"
                              "std::expected<std::vector<std::pair<int, std::string>>, std::string> two();\n"
                              "std::expected<std::string, Error> not_a_string_error();\n"
                              "std::expected<void, std::string_view> nor_this();\n"
                              "std::expected<Map<std::string, int>, std::string>\n    three();\n",
    "pets/store/pet_store.cpp": 'bool f() { return name == "pet"; }\n'
                                "  mutable std::mutex lock_;\n  static std::recursive_mutex shared_;\n"
                                "std::lock_guard<std::mutex> not_a_declaration(lock_);\n"
                                "std::expected<int, std::string> not_a_header();\n"
                                "try {} catch (...) {} catch ( ... ) {}\n",
    "pets/README.md": 'name == "not C++"\n',
    # Outside the folders the counts once read: comparisons in each form,
    # one dispatch chain beside runs that are none, and the shapes a mutex
    # is declared or held in beside what holds none.
    "providers/stream/events.cpp": 'void f() {\n'
                                   '  if (method == "a") {\n'
                                   '  } else if (method == "b") {\n'
                                   '  } else if (method == "c") {\n'
                                   '  }\n'
                                   '  if ("d" == call.name) {}\n'
                                   '  if (kind == "not a name") {}\n'
                                   '  if (op.name == "e") {}\n'
                                   '  if (op.name == "f") {}\n'
                                   '  if (name == "g") {}\n'
                                   '  if (name == "h") {}\n' + "  step();\n" * 12 +
                                   '  if (name == "i") {}\n'
                                   '}\n'
                                   "struct Box { std::mutex inner; };\n"
                                   "std::mutex first_, second_;\n"
                                   "auto shared = std::make_shared<std::mutex>();\n"
                                   "std::array<std::mutex, 4> stripes;\n"
                                   "std::mutex& borrowed = *shared;\n"
                                   "void take(int count, std::mutex& lock);\n"
                                   "std::unique_lock<std::mutex> held(first_);\n",
    "common/async/pool.h": "std::shared_mutex readers_;\nstd::mutex* not_a_mutex;\n",
    # An operation's short name is a name too: a chain of it, and a word
    # that only ends in it is none.
    "pets/routes/ops.cpp": 'if (op == "a") return 1;\nif (op == "b") return 2;\nif (op == "c") return 3;\n'
                           'if (stop == "no") {}\n',
    "common/testing/helper.h": "std::mutex not_counted;\n",
    "tests/e2e/driver.cpp": "std::mutex not_product;\ncatch (...) {}\n",
    "docs/layout.md": "# Layout\n\nTwelve é.\n",
}

EXPECTED = """\
unit folders with their own CMake part:  1 of 3
units declared in engine/CMakeLists.txt: 2
name comparisons in product code:        15
name dispatch chains in product code:    2
raw mutexes in product code:             8
string errors in product code:           4
docs/layout.md characters:               20
catch (...) in product code:             2
"""


class HouseCountsTest(unittest.TestCase):
    def test_each_figure_counts_what_it_says_over_all_product_code_and_leaves_out_tests(self):
        with tempfile.TemporaryDirectory() as root:
            for path, text in TREE.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            run = subprocess.run([sys.executable, os.path.join(SCRIPTS, "house-counts"), "--root", root],
                                 capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, EXPECTED)


if __name__ == "__main__":
    unittest.main()
