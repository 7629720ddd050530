"""The layer and function-length rules of src/, and the checker itself."""
import pathlib
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import check_layout  # noqa: E402

SRC = HERE.parent.parent / "src"


def tree(files):
    """A temporary source tree holding `files` (path -> text)."""
    root = tempfile.TemporaryDirectory()
    for name, text in files.items():
        path = pathlib.Path(root.name) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def body(n):
    return "".join(f"  x += {k};\n" for k in range(n))


class SourceTree(unittest.TestCase):
    def test_layers_hold(self):
        self.assertEqual(check_layout.layer_problems(SRC), [])

    def test_no_function_is_too_long(self):
        self.assertEqual(check_layout.length_problems(SRC), [])


class Checker(unittest.TestCase):
    def test_includes_that_point_up_or_sideways_are_found(self):
        with tree({
            "core/a.hpp": '#include "core/b.hpp"\n',
            "core/b.hpp": '#include "model/c.hpp"\n',           # up
            "spectral/d.cpp": '#include "extinction/e.hpp"\n',  # same floor
            "run/f.cpp": '#include "core/a.hpp"\n#include "output/g.hpp"\n',
            "output/g.hpp": '// #include "run/f.hpp" in a comment is no include\n',
            "main.cpp": '#include "run/f.hpp"\n',
        }) as root:
            problems = check_layout.layer_problems(pathlib.Path(root))
        self.assertEqual(len(problems), 2, problems)
        self.assertTrue(problems[0].startswith("core/b.hpp: includes model/c.hpp"))
        self.assertTrue(problems[1].startswith("spectral/d.cpp: includes extinction/e.hpp"))

    def test_long_functions_are_found_wherever_they_are(self):
        text = (
            "namespace k {\n"
            "struct S {\n"
            "  int member(int a) const {\n" + body(118) + "    return a;\n  }\n"  # 121 lines
            "  int x{3};\n"
            "};\n"
            "int S::defined_outside(int a)\n    noexcept {\n" + body(117) + "}\n"  # 120 lines
            "const char* s = \"{ not a brace }\";\n"
            "int free_function() {\n  auto f = [](int y) {\n" + body(130) + "  };\n}\n"
            "}  // namespace k\n")
        with tree({"model/a.cpp": text}) as root:
            problems = check_layout.length_problems(pathlib.Path(root))
        self.assertEqual(len(problems), 2, problems)
        self.assertIn("member has 121 lines", problems[0])
        self.assertIn("free_function has 134 lines", problems[1])


if __name__ == "__main__":
    unittest.main()
