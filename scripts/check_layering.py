#!/usr/bin/env python3
"""Checks that every `#include "..."` of the product code stays inside what
its library links.

Every target exports the whole source folder as include path, so the
compiler accepts any include; this check is what keeps the layering. The
link lines of the CMakeLists.txt files are the rule: a file belongs to the
library whose folder holds it, and may include the headers of that library
and of the libraries it links (their public links, transitively). On top of
that a component uses only the components its own CMakeLists.txt names
(`brackmoor_component(name USES ...)`, cmake/Parts.cmake), each declared
before it, and the parts of a component link each other round in no circle.

    scripts/check_layering.py [--root DIR] [--plant FILE:HEADER ...]
    scripts/check_layering.py [--root DIR] --print-map | --check-map DOC | --write-map DOC

--plant adds an include line to a file, as if written after its last line
(how the checker's own test shows what a finding looks like). Exits 1 and
names each finding as `file:line: #include "header": why`.

--print-map prints the map of the components and their parts, read from
the same rules; --check-map exits 1 with the difference when the map in a
document (between the lines MAP_BEGIN and MAP_END) is not that, and
--write-map writes it there (docs/map.md, a document of its own, written
whole when it is missing).
"""
import argparse
import difflib
import glob
import os
import re
import sys

# Folders the root CMakeLists.txt adds that hold no product code: the
# end-to-end tests, the benchmarks and the development runtime.
NOT_PRODUCT = {"tests", "bench", "runtime"}
# Folders of test code inside a component: its tests and the helpers they
# share (common/testing).
TEST_FOLDERS = {"tests", "testing"}
HEADER_SUFFIXES = (".h", ".hpp", ".inc", ".ipp")
CXX_SUFFIXES = HEADER_SUFFIXES + (".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
CMAKE_TOKEN = re.compile(r'\s+|#[^\n]*|"(?:\\.|[^"\\])*"|[()]|[^\s()#"]+')
VARIABLE = re.compile(r"\$\{([A-Za-z0-9_]+)\}")
# brackmoor_part's argument lists (cmake/Parts.cmake).
PART_KEYWORDS = {"ASIO", "TSAN", "BASE_LIBS", "PUBLIC_LIBS", "PRIVATE_LIBS", "TEST_LIBS"}
LINK_SCOPES = {"PUBLIC", "PRIVATE", "INTERFACE"}


class Target:
    def __init__(self, name, component, order):
        self.name = name
        self.component = component
        self.order = order  # declarations before it have smaller numbers
        self.kind = "static"  # or "interface", "executable"
        self.public = []  # (library, "CMakeLists file:line")
        self.private = []
        self.folder = None  # a part's folder: brackmoor_part builds one folder


class Model:
    """The libraries and programs of the product, read from the CMake files."""

    def __init__(self, root):
        self.root = root
        self.targets = {}
        self.file_owner = {}  # relative source file -> target
        self.folder_owner = {}  # relative folder -> target
        self.functions = {}
        self.properties = {}  # global properties the CMake files append to
        self.reached = {}  # (target, public only) -> what reach() found
        self.components = []  # the folders the root CMakeLists.txt adds, in its order
        # Each component's declaration, in the order the build reads them:
        # name -> (the components it may use, "CMakeLists file:line").
        self.layers = {}
        # The shared precompiled headers, which cmake/Targets.cmake compiles
        # into every target; they belong to no library.
        self.precompiled = set()

    def owner(self, path):
        if path in self.file_owner:
            return self.file_owner[path]
        return self.folder_owner.get(os.path.dirname(path))

    def declare(self, name, component):
        if name not in self.targets:
            self.targets[name] = Target(name, component, len(self.targets))
        return self.targets[name]

    def own_folder(self, folder, target):
        self.folder_owner.setdefault(folder, target)

    def relative(self, path):
        return os.path.relpath(os.path.normpath(path), self.root)


def cmake_commands(text):
    """(name, [(argument, quoted)], line) for each command invocation."""
    commands, name, depth, line = [], None, 0, 1
    for match in CMAKE_TOKEN.finditer(text):
        token, at = match.group(0), line
        line += token.count("\n")
        if token.isspace() or token.startswith("#"):
            continue
        if depth == 0:
            if token != "(":
                name = (token.lower(), at)
                continue
            commands.append((name[0], [], name[1]))
            depth = 1
        elif token in "()":
            depth += 1 if token == "(" else -1
        else:
            quoted = token.startswith('"')
            commands[-1][1].append((token[1:-1] if quoted else token, quoted))
    return commands


def block(commands, i, opener):
    """The commands from `i` up to the end of the block `opener` opened (a
    function or a loop), and the index after that end."""
    depth, body = 1, []
    while depth:
        inner = commands[i]
        i += 1
        depth += {opener: 1, "end" + opener: -1}.get(inner[0], 0)
        if depth:
            body.append(inner)
    return body, i


class Reader:
    """Runs the few CMake commands that say which library holds which file
    and what it links. Conditions are not evaluated: every branch counts."""

    def __init__(self, model):
        self.model = model

    def read(self, component):
        path = os.path.join(self.model.root, component, "CMakeLists.txt")
        with open(path, encoding="utf-8") as f:
            commands = cmake_commands(f.read())
        folder = os.path.dirname(path)
        variables = {"CMAKE_SOURCE_DIR": self.model.root, "CMAKE_CURRENT_SOURCE_DIR": folder}
        self.run(commands, variables, component, os.path.relpath(path, self.model.root))

    def expand(self, args, variables):
        values = []
        for text, quoted in args:
            for _ in range(8):  # ${a_${b}} expands from the inside out
                expanded = VARIABLE.sub(lambda m: variables.get(m.group(1), ""), text)
                if expanded == text:
                    break
                text = expanded
            if quoted:
                values.append(text)
            else:
                values.extend(v for v in text.split(";") if v)
        return values

    def run(self, commands, variables, component, cmake_file):
        i = 0
        while i < len(commands):
            name, args, line = commands[i]
            i += 1
            if name == "function":
                body, i = block(commands, i, name)
                params = [a for a, _ in args]
                self.model.functions[params[0].lower()] = (params[1:], body)
                continue
            if name == "foreach":
                body, i = block(commands, i, name)
                values = self.expand(args, variables)
                for value in values[1:]:
                    variables[values[0]] = value
                    self.run(body, variables, component, cmake_file)
                continue
            values = self.expand(args, variables)
            where = f"{cmake_file}:{line}"
            if name in self.model.functions:
                params, body = self.model.functions[name]
                scope = dict(variables)
                scope.update(zip(params, values))
                scope["ARGN"] = ";".join(values[len(params):])
                self.run(body, scope, component, cmake_file)
            elif name == "set" and values:
                rest = values[1:]
                if "CACHE" in rest:
                    rest = rest[:rest.index("CACHE")]
                variables[values[0]] = ";".join(v for v in rest if v != "PARENT_SCOPE")
            elif name == "file" and values and values[0] in ("GLOB", "GLOB_RECURSE"):
                patterns = [v for v in values[2:] if v != "CONFIGURE_DEPENDS"]
                found = sorted(f for p in patterns for f in glob.glob(p, recursive=values[0] == "GLOB_RECURSE"))
                variables[values[1]] = ";".join(found)
            elif name == "list" and len(values) >= 2:
                items = [v for v in variables.get(values[1], "").split(";") if v]
                if values[0] == "APPEND":
                    items += values[2:]
                elif values[0] == "PREPEND":
                    items = values[2:] + items
                elif values[0] == "REMOVE_ITEM":
                    items = [v for v in items if v not in values[2:]]
                variables[values[1]] = ";".join(items)
            elif name == "set_property" and len(values) >= 4 and values[:3] == ["GLOBAL", "APPEND", "PROPERTY"]:
                self.model.properties.setdefault(values[3], []).extend(values[4:])
            elif name == "get_property" and len(values) >= 4 and values[1:3] == ["GLOBAL", "PROPERTY"]:
                variables[values[0]] = ";".join(self.model.properties.get(values[3], []))
            elif name == "brackmoor_component" and values:
                uses = values[values.index("USES") + 1:] if "USES" in values else []
                self.model.layers.setdefault(values[0], (uses, where, component))
            elif name == "include" and values and values[0].endswith("CMakeLists.txt"):
                # A folder's own part, included by its component's CMakeLists.txt.
                with open(values[0], encoding="utf-8") as f:
                    included = cmake_commands(f.read())
                scope = dict(variables, CMAKE_CURRENT_LIST_DIR=os.path.dirname(values[0]))
                self.run(included, scope, component, self.model.relative(values[0]))
                variables.update((k, v) for k, v in scope.items() if k != "CMAKE_CURRENT_LIST_DIR")
            elif name == "brackmoor_part":
                self.part(values, variables, component, where)
            elif name in ("add_library", "add_executable") and values:
                self.add_target(name, values, variables, component)
            elif name == "target_sources" and values and values[0] in self.model.targets:
                self.add_sources(self.model.targets[values[0]], values[1:], variables, library=False)
            elif name == "target_link_libraries" and values and values[0] in self.model.targets:
                target = self.model.targets[values[0]]
                scope = "PRIVATE" if target.kind == "executable" else "PUBLIC"
                for value in values[1:]:
                    if value in LINK_SCOPES:
                        scope = value
                    else:
                        (target.private if scope == "PRIVATE" else target.public).append((value, where))

    def part(self, values, variables, component, where):
        prefix, _, name = values[:3]
        lists = {k: [] for k in PART_KEYWORDS}
        current = None
        for value in values[3:]:
            if value in PART_KEYWORDS:
                current = value
            elif current:
                lists[current].append(value)
        target = self.model.declare(f"{prefix}_{name}", component)
        folder = os.path.join(variables["CMAKE_CURRENT_SOURCE_DIR"], name)
        target.kind = "static" if glob.glob(os.path.join(folder, "*.cpp")) else "interface"
        target.public += [(lib, where) for lib in lists["BASE_LIBS"] + lists["PUBLIC_LIBS"]]
        target.private += [(lib, where) for lib in lists["PRIVATE_LIBS"]]
        target.folder = self.model.relative(folder)
        self.model.own_folder(target.folder, target)

    def add_target(self, command, values, variables, component):
        target = self.model.declare(values[0], component)
        kind = values[1] if command == "add_library" and len(values) > 1 else ""
        target.kind = "executable" if command == "add_executable" else (
            "interface" if kind == "INTERFACE" else "static")
        self.add_sources(target, values[1:], variables, library=command == "add_library")

    def add_sources(self, target, values, variables, library):
        for value in values:
            if value in LINK_SCOPES or value in ("STATIC", "INTERFACE", "OBJECT", "SHARED"):
                continue
            path = os.path.join(variables["CMAKE_CURRENT_SOURCE_DIR"], value)
            relative = self.model.relative(path)
            if relative.startswith(".."):
                continue  # generated in the build folder
            self.model.file_owner.setdefault(relative, target)
            if library:
                # A library's sources bring their folder's headers with them;
                # a program owns only its own files.
                self.model.own_folder(os.path.dirname(relative), target)


def read_model(root):
    model = Model(root)
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        root_commands = cmake_commands(f.read())
    with open(os.path.join(root, "cmake", "Targets.cmake"), encoding="utf-8") as f:
        model.precompiled = {args[1][0] for name, args, _ in cmake_commands(f.read())
                             if name == "brackmoor_pch_target"}
    reader = Reader(model)
    for name, args, _ in root_commands:
        if name == "add_subdirectory" and args[0][0] not in NOT_PRODUCT:
            model.components.append(args[0][0])
            reader.read(args[0][0])
    return model


def reach(model, target, public_only=False):
    """The libraries whose headers `target` may include: itself, what it
    links, and what those export to it (their public links), transitively.
    A header is compiled into the library's users as well, so it reaches
    only what the library links publicly."""
    key = (target.name, public_only)
    if key not in model.reached:
        seen = {target.name}
        todo = [lib for lib, _ in target.public + ([] if public_only else target.private)]
        while todo:
            name = todo.pop()
            if name in seen or name not in model.targets:
                continue
            seen.add(name)
            todo += [lib for lib, _ in model.targets[name].public]
        model.reached[key] = seen
    return model.reached[key]


def product_files(model):
    for component in model.components:
        for folder, dirs, files in os.walk(os.path.join(model.root, component)):
            dirs[:] = sorted(d for d in dirs if d not in TEST_FOLDERS)
            for name in sorted(files):
                path = model.relative(os.path.join(folder, name))
                if name.endswith(CXX_SUFFIXES) and path not in model.precompiled:
                    yield path


def component_of(path):
    return path.split("/", 1)[0]


def may_use(model, component):
    """The components `component` declares it may use."""
    return set(model.layers[component][0]) if component in model.layers else set()


def layer_findings(model):
    """Components the root adds without a declaration, and declarations that
    name another folder's component or use one not declared before them."""
    findings = [f"{component}/CMakeLists.txt: declares no component: "
                f"brackmoor_component({component} USES ...) (cmake/Parts.cmake)"
                for component in model.components if component not in model.layers]
    declared = []
    for name, (uses, where, folder) in model.layers.items():
        if name != folder:
            findings.append(f"{where}: {folder}/CMakeLists.txt declares the component {name}: "
                            f"a component is named by its folder")
        findings += [f"{where}: {name} uses {used}, which is no component declared before it"
                     for used in uses if used not in declared]
        declared.append(name)
    return findings


def link_findings(model):
    """Link lines that cross the layers, or that close a circle of links
    inside a component (its parts may be declared in any order)."""
    findings = []
    inside = {}  # target -> [(part of the same component it links, where)]
    for target in model.targets.values():
        for lib, where in target.public + target.private:
            used = model.targets.get(lib)
            if used is None or used is target:
                continue
            if used.component != target.component and used.component not in may_use(model, target.component):
                findings.append(f"{where}: {target.name} links {lib}, of {used.component}, "
                                f"a component above or beside {target.component}")
            elif used.component == target.component:
                inside.setdefault(target.name, []).append((lib, where))
    done, on_path = set(), []

    def visit(name):
        on_path.append(name)
        for lib, where in inside.get(name, []):
            if lib in on_path:
                circle = on_path[on_path.index(lib):] + [lib]
                findings.append(f"{where}: {name} links {lib}, which links it back: {' -> '.join(circle)}")
            elif lib not in done:
                visit(lib)
        on_path.pop()
        done.add(name)

    for name in sorted(inside):
        if name not in done:
            visit(name)
    return findings


def include_findings(model, plants):
    findings, files, includes = [], 0, 0
    for path in product_files(model):
        files += 1
        with open(os.path.join(model.root, path), encoding="utf-8") as f:
            lines = f.read().splitlines()
        found = [(number, m.group(1)) for number, text in enumerate(lines, 1) if (m := INCLUDE.match(text))]
        found += [(len(lines) + 1, header) for header in plants.get(path, [])]
        owner = model.owner(path)
        for number, header in found:
            if component_of(header) not in model.layers:
                continue  # not ours: a system or third-party header
            includes += 1
            used = model.owner(header)
            at = f'{path}:{number}: #include "{header}"'
            if owner is None:
                findings.append(f"{at}: {path} is in no library's folder")
            elif used is None:
                findings.append(f"{at}: no library's folder holds {header}")
            elif used.component != owner.component and used.component not in may_use(model, owner.component):
                findings.append(f"{at}: {used.component} is a component above or beside {owner.component}")
            elif used.name not in reach(model, owner):
                findings.append(f"{at}: {owner.name} does not link {used.name}, "
                                f"the library of {os.path.dirname(header)}/")
            elif path.endswith(HEADER_SUFFIXES) and used.name not in reach(model, owner, public_only=True):
                findings.append(f"{at}: {owner.name} links {used.name} only privately, "
                                f"and this header hands the include on to its users")
    return findings, files, includes


MAP_BEGIN = "<!-- The map, as scripts/check_layering.py --print-map prints it. -->"
MAP_END = "<!-- The end of the map. -->"
MAP_WIDTH = 110
# What a map document says above its map when --write-map writes it anew.
MAP_HEAD = """# The map

Generated: which component may use which and which part links which, as
the build declares them. Each component's `CMakeLists.txt` names the
components it may use (`brackmoor_component(name USES ...)`, cmake/Parts.cmake),
and the link lines there say which part uses which. First each component
and the components it may use, from the top down (each row names only
components on rows below it); then each component's parts and the
libraries each links. A part of the same component is named by its
folder, one of another component by its path (`common/async`), and a
library that is not one part's folder (a component's gathering
`brackmoor_<component>`, the engine library, a program) by its name, with
what it holds. The rules it follows are in [layout.md](layout.md).

Do not edit it by hand: the test `layering_map` (label `layering`) fails
when it differs from the build's; write it again with
`scripts/check_layering.py --write-map docs/map.md`.

"""


def is_test_code(model, target):
    """A library or program of the build's tests: every file it holds is in a
    test folder (engine/tests/support, shell/tests/start_harness)."""
    files = [path for path, owner in model.file_owner.items() if owner is target]
    return bool(files) and all(TEST_FOLDERS & set(path.split("/")[:-1]) for path in files)


def holdings(model, target):
    """What a library that is not one part's folder holds: its folders, and
    its files outside them."""
    folders = sorted(folder for folder, owner in model.folder_owner.items() if owner is target)
    files = [path for path, owner in model.file_owner.items()
             if owner is target and os.path.dirname(path) not in folders]
    return [f"{folder}/" for folder in folders] + files


def wrapped(head, width, words):
    """`head` padded to `width`, then `words` joined by ", " and broken into
    lines no wider than MAP_WIDTH, each further line indented to `width`."""
    lines, line = [], head.ljust(width)
    for i, word in enumerate(words):
        word += "," if i < len(words) - 1 else ""
        if i and len(line) + 1 + len(word) > MAP_WIDTH:
            lines.append(line)
            line = " " * width
        line += word if line.endswith(" ") else " " + word
    return lines + [line]


def print_map(model):
    """The components with the components each may use (their declarations,
    top down),
    then each component's parts with the parts they link, as text."""
    top_down = list(reversed(model.layers))
    out = ["Components, top down, and the components each may use:", ""]
    for component in top_down:
        uses = [c for c in top_down if c in may_use(model, component)] or ["(nothing of ours)"]
        # Two spaces at least after a name longer than the column.
        out += wrapped(component, max(12, len(component) + 2), uses)
    out += ["", "The parts of each component and the libraries each links (\"private:\", only",
            "for its own sources); what a library that is not one part's folder holds:"]
    for component in top_down:
        targets = [t for t in model.targets.values() if t.component == component and not is_test_code(model, t)]
        if not targets:
            continue

        def shown(target):
            if target.folder is None:
                return target.name
            own = target.component == component and target.folder.startswith(component + "/")
            return target.folder[len(component) + 1:] if own else target.folder

        def links(pairs):
            names = []
            for lib, _ in pairs:
                if lib in model.targets and shown(model.targets[lib]) not in names:
                    names.append(shown(model.targets[lib]))
            return names

        width = 2 + max(len(shown(t)) for t in targets) + 2
        out += ["", component]
        for target in targets:
            head = f"  {shown(target)}"
            public, private = links(target.public), links(target.private)
            if public or not private:
                out += wrapped(head, width, public or ["(nothing of ours)"])
                head = ""
            if private:
                out += wrapped(head, width, [f"private: {private[0]}"] + private[1:])
                head = ""
            held = holdings(model, target) if target.folder is None else []
            if held:
                out += wrapped(head, width, [f"holds {held[0]}"] + held[1:])
    return "\n".join(out) + "\n"


def map_block(text, path):
    """The map's fenced block in a document: the lines between MAP_BEGIN and
    MAP_END, and where they start and end."""
    lines = text.splitlines(keepends=True)
    marks = [i for i, line in enumerate(lines) if line.rstrip("\n") in (MAP_BEGIN, MAP_END)]
    if [lines[i].rstrip("\n") for i in marks] != [MAP_BEGIN, MAP_END]:
        raise ValueError(f"{path} holds no map between the lines {MAP_BEGIN!r} and {MAP_END!r}")
    start = sum(len(line) for line in lines[:marks[0] + 1])
    end = sum(len(line) for line in lines[:marks[1]])
    return start, end


def fenced(text):
    return "```\n" + text + "```\n"


def check_map(model, path):
    """0 when the map in `path` is what print_map prints; else prints the
    difference and returns 1."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start, end = map_block(text, path)
    expected = fenced(print_map(model))
    if text[start:end] == expected:
        print(f"the map in {path} is the build's")
        return 0
    sys.stderr.writelines(difflib.unified_diff(text[start:end].splitlines(keepends=True),
                                               expected.splitlines(keepends=True),
                                               f"{path} (the map written there)",
                                               "scripts/check_layering.py --print-map"))
    print(f"the map in {path} differs from the build's rules: scripts/check_layering.py --write-map {path}",
          file=sys.stderr)
    return 1


def write_map(model, path):
    if not os.path.exists(path):
        text = MAP_HEAD + MAP_BEGIN + "\n" + MAP_END + "\n"
    else:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    start, end = map_block(text, path)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text[:start] + fenced(print_map(model)) + text[end:])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--plant", action="append", default=[], metavar="FILE:HEADER")
    maps = parser.add_mutually_exclusive_group()
    maps.add_argument("--print-map", action="store_true")
    maps.add_argument("--check-map", metavar="DOCUMENT")
    maps.add_argument("--write-map", metavar="DOCUMENT")
    options = parser.parse_args()
    root = os.path.abspath(options.root)
    plants = {}
    for plant in options.plant:
        path, header = plant.split(":", 1)
        plants.setdefault(path, []).append(header)
    model = read_model(root)
    declarations = layer_findings(model)
    if declarations:
        for finding in declarations:
            print(finding, file=sys.stderr)
        return 1
    try:
        if options.print_map:
            sys.stdout.write(print_map(model))
            return 0
        if options.check_map:
            return check_map(model, options.check_map)
        if options.write_map:
            return write_map(model, options.write_map)
    except (OSError, ValueError) as error:
        print(error, file=sys.stderr)
        return 2
    missing = set(plants) - set(product_files(model))
    if missing:
        print(f"--plant names no product file: {', '.join(sorted(missing))}", file=sys.stderr)
        return 2
    findings, files, includes = include_findings(model, plants)
    findings = link_findings(model) + findings
    for finding in findings:
        print(finding, file=sys.stderr)
    if findings:
        print(f"{len(findings)} against the layering ({includes} includes of {files} files read)", file=sys.stderr)
        return 1
    print(f"{includes} includes of {files} files keep the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
