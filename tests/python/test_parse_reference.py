"""The reference parser script on documents made here: Word, PowerPoint and Excel files, a GBK table and a
PDF converted by LibreOffice. Run with Debian's python3: python3 -m unittest test_parse_reference"""

import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "resources/builtin-skills/reference-parser/parse_reference.py"
sys.dont_write_bytecode = True  # nothing is written beside the script in the source tree
sys.path.insert(0, str(SCRIPT.parent))

import parse_reference  # noqa: E402

# The address-space bound under which the program starts the parser (kReferenceParserAddressSpaceBytes).
PARSER_ADDRESS_SPACE_BYTES = 1536 * 1024 * 1024

W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
P_NS = "http://schemas.openxmlformats.org/presentationml/2006/main"
A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"
R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PR_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
SLIDE_TYPE = R_NS + "/slide"
NOTES_TYPE = R_NS + "/notesSlide"


def word_document(path, body):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("word/document.xml", f'<w:document xmlns:w="{W_NS}"><w:body>{body}</w:body></w:document>')


def paragraph(text):
    return f"<w:p><w:r><w:t>{text}</w:t></w:r></w:p>"


def rels(entries):
    items = "".join(f'<Relationship Id="{rid}" Type="{kind}" Target="{target}"/>' for rid, kind, target in entries)
    return f'<Relationships xmlns="{PR_NS}">{items}</Relationships>'


def slide_xml(*texts):
    paragraphs = "".join(f"<a:p><a:r><a:t>{text}</a:t></a:r></a:p>" for text in texts)
    return (f'<p:sld xmlns:p="{P_NS}" xmlns:a="{A_NS}"><p:cSld><p:spTree><p:sp><p:txBody>{paragraphs}'
            f"</p:txBody></p:sp></p:spTree></p:cSld></p:sld>")


def presentation(path, slides, notes):
    """Slides listed in the presentation in the given order; part names deliberately in the other order."""
    with zipfile.ZipFile(path, "w") as archive:
        ids = "".join(f'<p:sldId id="{256 + i}" r:id="rId{i + 1}"/>' for i in range(len(slides)))
        archive.writestr("ppt/presentation.xml",
                         f'<p:presentation xmlns:p="{P_NS}" xmlns:r="{R_NS}"><p:sldIdLst>{ids}</p:sldIdLst></p:presentation>')
        count = len(slides)
        archive.writestr("ppt/_rels/presentation.xml.rels",
                         rels([(f"rId{i + 1}", SLIDE_TYPE, f"slides/slide{count - i}.xml") for i in range(count)]))
        for i, texts in enumerate(slides):
            part = count - i
            archive.writestr(f"ppt/slides/slide{part}.xml", slide_xml(*texts))
            if i in notes:
                archive.writestr(f"ppt/slides/_rels/slide{part}.xml.rels",
                                 rels([("rId1", NOTES_TYPE, f"../notesSlides/notesSlide{part}.xml")]))
                archive.writestr(f"ppt/notesSlides/notesSlide{part}.xml", slide_xml(notes[i], str(i + 1)))


def simple_pdf(path, contents):
    """A PDF whose pages have the given content streams (bytes), each stored Flate-compressed."""
    import zlib as _zlib

    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for content in contents:
        packed = _zlib.compress(content, 9)
        objects.append(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(packed) + packed + b"\nendstream")
        stream_number = len(objects)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >>"
                       b" /Contents %d 0 R >>" % stream_number)
        kids.append(b"%d 0 R" % len(objects))
    objects[1] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d >>" % len(kids)
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    Path(path).write_bytes(bytes(out))


def text_page(text):
    return b"BT /F1 12 Tf 72 720 Td (" + text.encode("ascii") + b") Tj ET"


class ParseReferenceTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="parse-reference-test-"))

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def run_script(self, path, query="", memory_bytes=None):
        """The script as the program runs it: one JSON line, exit 0, the Markdown in --output; with
        `memory_bytes`, under that address-space bound."""
        output = self.folder / "out.md"
        env = dict(os.environ, PYTHONUTF8="1", PYTHONIOENCODING="utf-8", PYTHONNOUSERSITE="1")
        env.pop("PYTHONHOME", None)
        env.pop("PYTHONPATH", None)
        def bound():
            if memory_bytes is not None:
                resource.setrlimit(resource.RLIMIT_AS, (memory_bytes, memory_bytes))

        done = subprocess.run([sys.executable, str(SCRIPT), str(path), "--output", str(output), "--query", query],
                              capture_output=True, timeout=120, env=env, check=False, preexec_fn=bound)
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        result = json.loads(done.stdout.decode("utf-8"))
        if "text" in result:
            self.assertEqual(output.read_text(encoding="utf-8"), result["text"])
        return result

    def test_word_paragraphs_and_table_rows(self):
        path = self.folder / "报告.DOCX"
        table = ("<w:tbl><w:tr><w:tc>" + paragraph("季度") + "</w:tc><w:tc>" + paragraph("收入") + "</w:tc></w:tr>"
                 "<w:tr><w:tc>" + paragraph("一季度") + "</w:tc><w:tc>" + paragraph("120 万元") + "</w:tc></w:tr></w:tbl>")
        word_document(path, paragraph("项目总结报告") + table + paragraph("结论：按计划完成。"))
        result = self.run_script(path, query="收入")
        self.assertEqual(result["text"], "项目总结报告\n季度\t收入\n一季度\t120 万元\n结论：按计划完成。\n")
        self.assertFalse(result["truncated"])
        self.assertEqual(result["warnings"], [])

    def test_slides_in_presentation_order_with_notes(self):
        path = self.folder / "deck.pptx"
        presentation(path, [["第一页标题", "市场概况"], ["第二页：竞争分析"]], {0: "讲者备注：先讲背景"})
        result = self.run_script(path)
        text = result["text"]
        self.assertLess(text.index("## 第 1 页"), text.index("市场概况"))
        self.assertLess(text.index("市场概况"), text.index("讲者备注：先讲背景"))
        self.assertLess(text.index("讲者备注：先讲背景"), text.index("## 第 2 页"))
        self.assertIn("第二页：竞争分析", text)

    def test_workbook_sheets_with_values(self):
        import openpyxl

        path = self.folder / "budget.xlsx"
        workbook = openpyxl.Workbook()
        first = workbook.active
        first.title = "预算"
        first.append(["项目", "金额"])
        first.append(["差旅", 1500])
        first.append(["合计", 2.5])
        second = workbook.create_sheet("说明")
        second.append(["金额单位为元"])
        workbook.save(path)
        result = self.run_script(path)
        self.assertEqual(result["text"], "## 预算\n项目\t金额\n差旅\t1500\n合计\t2.5\n\n## 说明\n金额单位为元\n\n")

    def test_gbk_table_is_read_with_a_warning(self):
        path = self.folder / "清单.csv"
        path.write_bytes("名称,数量\n苹果,3\n\"含,逗号\",4\n".encode("gbk"))
        result = self.run_script(path)
        self.assertEqual(result["text"], "名称\t数量\n苹果\t3\n含,逗号\t4\n")
        self.assertEqual(result["warnings"], ["文件不是 UTF-8 编码，已按 GB18030 读取"])
        utf8 = self.folder / "utf8.tsv"
        utf8.write_bytes("\ufeff名称\t数量\n梨\t5\n".encode("utf-8"))
        self.assertEqual(self.run_script(utf8), {"text": "名称\t数量\n梨\t5\n", "truncated": False, "warnings": []})

    def test_pdf_made_by_libreoffice(self):
        soffice = shutil.which("soffice") or shutil.which("libreoffice")
        if not soffice:
            self.skipTest("LibreOffice is not installed")
        source = self.folder / "说明.txt"
        sentences = ["参考资料用于核对项目需求。", "第二段说明交付时间为三月底。"]
        # Long enough for the pages to be read by the worker processes.
        filler = [f"第 {n} 行正文。" for n in range(1000)]
        source.write_text("\n".join([sentences[0]] + filler + [sentences[1]]) + "\n", encoding="utf-8")
        profile = (self.folder / "profile").as_uri()
        subprocess.run([soffice, f"-env:UserInstallation={profile}", "--headless", "--convert-to", "pdf",
                        "--outdir", str(self.folder), str(source)],
                       capture_output=True, timeout=180, check=True)
        result = self.run_script(self.folder / "说明.pdf")
        self.assertTrue(result["text"].startswith("## 第 1 页\n"), result)
        pages = re.findall(r"^## 第 (\d+) 页$", result["text"], flags=re.MULTILINE)
        self.assertGreaterEqual(len(pages), parse_reference.PDF_PARALLEL_MIN_PAGES)
        self.assertEqual(pages, [str(n) for n in range(1, len(pages) + 1)])
        self.assertFalse(result["truncated"])
        flat = result["text"].replace(" ", "").replace("\n", "")
        for sentence in sentences:
            self.assertIn(sentence, flat)

    def test_pdf_page_that_inflates_past_the_cap_is_left_out(self):
        # About 20 KiB on disk: a page whose content decodes to 32 MiB beside two ordinary pages.
        bomb = b"BT /F1 12 Tf 72 720 Td (" + b" " * (32 * 1024 * 1024) + b") Tj ET"
        path = self.folder / "bomb.pdf"
        simple_pdf(path, [text_page("first page"), bomb, text_page("last page")])
        self.assertLess(path.stat().st_size, 200_000)
        result = self.run_script(path, memory_bytes=PARSER_ADDRESS_SPACE_BYTES)
        self.assertIn("first page", result["text"])
        self.assertIn("last page", result["text"])
        self.assertIn("## 第 2 页\n（本页内容解压后超过 16 MiB，未读取）", result["text"])
        self.assertEqual(result["warnings"], ["PDF 第 2 页内容解压后超过 16 MiB，未读取这些页"])

    def test_hundred_page_pdf_reads_whole_within_the_memory_bound(self):
        path = self.folder / "hundred.pdf"
        simple_pdf(path, [text_page(f"page number {n} " + "text " * 200) for n in range(1, 101)])
        result = self.run_script(path, memory_bytes=PARSER_ADDRESS_SPACE_BYTES)
        self.assertFalse(result["truncated"])
        self.assertEqual(result["warnings"], [])
        pages = re.findall(r"^## 第 (\d+) 页$", result["text"], flags=re.MULTILINE)
        self.assertEqual(pages, [str(n) for n in range(1, 101)])
        self.assertIn("page number 100", result["text"])

    def test_running_out_of_memory_answers_its_text(self):
        path = self.folder / "wide.csv"
        path.write_text("a,b\n", encoding="utf-8")
        original = parse_reference.read_table

        def exhausted(*_args):
            raise MemoryError()

        parse_reference.read_table = exhausted
        try:
            self.assertEqual(parse_reference.extract(str(path)), {"error": parse_reference.MEMORY_TEXT})
        finally:
            parse_reference.read_table = original

    def test_encrypted_pdf_answers_an_error(self):
        from pypdf import PdfWriter

        writer = PdfWriter()
        writer.add_blank_page(width=200, height=200)
        writer.encrypt("secret")
        path = self.folder / "locked.pdf"
        with open(path, "wb") as out:
            writer.write(out)
        self.assertEqual(self.run_script(path), {"error": "PDF 文件已加密，无法读取"})

    def test_failures_answer_an_error_text(self):
        broken = self.folder / "broken.docx"
        broken.write_bytes(b"not a zip")
        self.assertEqual(self.run_script(broken), {"error": "文档已损坏或不是有效的 Office 文件"})
        other = self.folder / "notes.txt"
        other.write_text("x")
        self.assertEqual(self.run_script(other), {"error": "不支持的参考文件格式：txt"})

    def test_text_stops_at_the_character_cap(self):
        path = self.folder / "long.csv"
        path.write_text("中" * 10 + "\n" + "文" * 10 + "\n", encoding="utf-8")
        result = parse_reference.extract(str(path), max_chars=15)
        self.assertEqual(result["text"], "中" * 10 + "\n" + "文" * 4)
        self.assertTrue(result["truncated"])
        big = self.folder / "big.csv"
        big.write_text(("甲" * 999 + "\n") * 1001, encoding="utf-8")
        result = self.run_script(big)
        self.assertEqual(len(result["text"]), parse_reference.MAX_CHARS)
        self.assertTrue(result["truncated"])

    def test_work_stops_after_its_time_with_what_was_read(self):
        import openpyxl

        path = self.folder / "three.xlsx"
        workbook = openpyxl.Workbook()
        workbook.active.title = "一"
        workbook.active.append(["a"])
        workbook.create_sheet("二").append(["b"])
        workbook.create_sheet("三").append(["c"])
        workbook.save(path)
        ticks = iter([0.0] * 4 + [100.0] * 100)  # the deadline passes while the second sheet is read
        result = parse_reference.extract(str(path), seconds=45, clock=lambda: next(ticks))
        self.assertTrue(result["truncated"])
        self.assertEqual(result["warnings"], ["工作簿处理时间过长，已完整读取的工作表：一"])
        self.assertIn("## 一\na\n", result["text"])
        self.assertNotIn("## 三", result["text"])

    def test_zip_members_are_capped(self):
        path = self.folder / "big.docx"
        word_document(path, paragraph("x" * 5000))
        result = parse_reference.extract(str(path), member_cap=1024)
        self.assertEqual(result, {"error": "文档内容 word/document.xml 超过 1024 字节，无法读取"})


if __name__ == "__main__":
    unittest.main()
