"""examples/scan.ipynb as a scientist runs it: every cell executed by a
kernel of Debian's own, on a virtual chain of the notebook's own, and its
plot there as an image."""

import os

import nbformat
from nbclient import NotebookClient

NOTEBOOK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "scan.ipynb")


def test_the_scan_notebook_runs_and_shows_its_plot() -> None:
    notebook = nbformat.read(NOTEBOOK, as_version=4)
    os.environ["PYDEVD_DISABLE_FILE_VALIDATION"] = "1"  # the kernel's debugger, quiet about frozen modules
    NotebookClient(notebook, timeout=120, kernel_name="python3").execute()
    outputs = [output for cell in notebook.cells for output in cell.get("outputs", [])]
    assert [output for output in outputs if output["output_type"] == "error"] == []
    printed = "".join(output["text"] for output in outputs if output["output_type"] == "stream"
                      and output["name"] == "stdout")
    assert "started at -0.3 mm; reported [0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0]\n" in printed
    assert "19 frames sent, the first: 02 3c 00 00 00 00\n" in printed
    images = [output for output in outputs if "image/png" in output.get("data", {})]
    assert len(images) == 1 and len(images[0]["data"]["image/png"]) > 1000
