#!/usr/bin/env python3
"""Reads the text of one reference document for Orvendale.

    parse_reference.py <file> --output <markdown file> --query <text>

Word, PowerPoint and Excel files of the Office Open XML family, CSV/TSV tables and PDF files. Prints one JSON
object on standard output ({"text", "truncated", "warnings"}, or {"error"}) and exits 0; writes the text as
Markdown to --output. The query is accepted and not used: the whole text is answered.

Only Debian's own packages are used (python3-defusedxml, python3-openpyxl, python3-pypdf). The text stops at
1,000,000 characters, and the work stops after about 45 seconds, so that a large document answers part of its
text instead of running into the program's time limit. What one PDF page decodes is capped (a small file can
inflate to gigabytes), tables are read as a stream, and the program starts the script with a bound on its
address space: running out of it answers a text of its own.
"""

import argparse
import codecs
import csv
import io
import json
import os
import posixpath
import sys
import time
import zipfile
import zlib

from defusedxml import ElementTree

MAX_CHARS = 1_000_000
WORK_SECONDS = 45.0
ZIP_MEMBER_MAX_BYTES = 64 * 1024 * 1024
# What the content of one PDF page may decode to, all its streams together. Text pages take kilobytes; parsed,
# the decoded bytes grow many times over in memory, so the cap stays well below the address-space bound.
PDF_PAGE_DECODED_MAX_BYTES = 16 * 1024 * 1024
TABLE_READ_CHARS = 1024 * 1024
MEMORY_TEXT = "参考文件解析所需内存超过上限，文件可能已损坏或内容过大"

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
A = "{http://schemas.openxmlformats.org/drawingml/2006/main}"
P = "{http://schemas.openxmlformats.org/presentationml/2006/main}"
R = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}"
PR = "{http://schemas.openxmlformats.org/package/2006/relationships}"
NOTES_TYPE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide"

WORD = {"docx", "docm", "dotx", "dotm"}
SLIDES = {"pptx", "pptm", "ppsx", "ppsm", "potx", "potm"}
SHEETS = {"xlsx", "xlsm", "xltx", "xltm"}
TABLES = {"csv": ",", "tsv": "\t"}


class ReferenceError(Exception):
    """A failure with a text for the user."""


class Budget:
    """The text collected so far, its character cap and the deadline of the work."""

    def __init__(self, max_chars=MAX_CHARS, seconds=WORK_SECONDS, clock=time.monotonic):
        self.max_chars = max_chars
        self.clock = clock
        self.deadline = clock() + seconds
        self.parts = []
        self.chars = 0
        self.truncated = False
        self.out_of_time = False
        self.warnings = []

    def full(self):
        return self.truncated

    def time_is_up(self):
        if not self.out_of_time and self.clock() >= self.deadline:
            self.out_of_time = True
            self.truncated = True
        return self.out_of_time

    def add(self, text):
        """Adds text; false once the cap is reached (the text is then cut there)."""
        if self.truncated:
            return False
        room = self.max_chars - self.chars
        if len(text) > room:
            text = text[:room]
            self.truncated = True
        self.parts.append(text)
        self.chars += len(text)
        return not self.truncated

    def text(self):
        return "".join(self.parts)


def cap_text(cap):
    mebibyte = 1024 * 1024
    return f"{cap // mebibyte} MiB" if cap % mebibyte == 0 else f"{cap} 字节"


def member_too_large(name, cap):
    return ReferenceError(f"文档内容 {name} 超过 {cap_text(cap)}，无法读取")


def read_member(archive, name, cap):
    info = archive.getinfo(name)
    if info.file_size > cap:
        raise member_too_large(name, cap)
    with archive.open(info) as member:
        # The declared size bounds what zipfile inflates; the read is bounded once more.
        data = member.read(cap + 1)
    if len(data) > cap:
        raise member_too_large(name, cap)
    return data


def parse_xml(archive, name, cap):
    return ElementTree.fromstring(read_member(archive, name, cap))


def relationships(archive, part, cap):
    """Relationship id -> (type, target path inside the package) of one part."""
    folder, file_name = posixpath.split(part)
    rels_name = posixpath.join(folder, "_rels", file_name + ".rels")
    if rels_name not in archive.namelist():
        return {}
    found = {}
    for rel in parse_xml(archive, rels_name, cap).iter(PR + "Relationship"):
        target = rel.get("Target", "")
        if rel.get("TargetMode") == "External":
            continue
        path = target.lstrip("/") if target.startswith("/") else posixpath.normpath(posixpath.join(folder, target))
        found[rel.get("Id")] = (rel.get("Type", ""), path)
    return found


# Word ---------------------------------------------------------------------------------------------------

def word_paragraph_text(paragraph):
    pieces = []
    for node in paragraph.iter():
        if node.tag == W + "t" and node.text:
            pieces.append(node.text)
        elif node.tag == W + "tab":
            pieces.append("\t")
        elif node.tag in (W + "br", W + "cr"):
            pieces.append("\n")
    return "".join(pieces)


def word_blocks(container):
    """Paragraph texts and table rows (cells tab-separated) in document order."""
    for node in container:
        if node.tag == W + "p":
            yield word_paragraph_text(node)
        elif node.tag == W + "tbl":
            for row in node.findall(W + "tr"):
                cells = []
                for cell in row.findall(W + "tc"):
                    cells.append(" ".join(t for t in (word_paragraph_text(p) for p in cell.iter(W + "p")) if t))
                yield "\t".join(cells)
        elif node.tag == W + "sdt":
            content = node.find(W + "sdtContent")
            if content is not None:
                yield from word_blocks(content)


def read_word(path, budget, cap):
    with zipfile.ZipFile(path) as archive:
        document = parse_xml(archive, "word/document.xml", cap)
    body = document.find(W + "body")
    if body is None:
        return
    for block in word_blocks(body):
        if budget.time_is_up():
            budget.warnings.append("文档处理时间过长，只读取了部分段落")
            return
        if not budget.add(block + "\n"):
            return


# PowerPoint ---------------------------------------------------------------------------------------------

def slide_paragraphs(root):
    for paragraph in root.iter(A + "p"):
        text = "".join(node.text or "" for node in paragraph.iter() if node.tag in (A + "t",))
        if text.strip():
            yield text


def read_slides(path, budget, cap):
    with zipfile.ZipFile(path) as archive:
        presentation = "ppt/presentation.xml"
        rels = relationships(archive, presentation, cap)
        order = []
        id_list = parse_xml(archive, presentation, cap).find(P + "sldIdLst")
        if id_list is not None:
            for slide_id in id_list.findall(P + "sldId"):
                entry = rels.get(slide_id.get(R + "id"))
                if entry:
                    order.append(entry[1])
        names = set(archive.namelist())
        for number, slide in enumerate(order, start=1):
            if budget.time_is_up():
                budget.warnings.append(f"演示文稿处理时间过长，只读取了前 {number - 1} 页")
                return
            if slide not in names:
                continue
            lines = [f"## 第 {number} 页"]
            lines.extend(slide_paragraphs(parse_xml(archive, slide, cap)))
            for kind, target in relationships(archive, slide, cap).values():
                if kind == NOTES_TYPE and target in names:
                    notes = [t for t in slide_paragraphs(parse_xml(archive, target, cap)) if not t.strip().isdigit()]
                    if notes:
                        lines.append("")
                        lines.append("备注：")
                        lines.extend(notes)
            if not budget.add("\n".join(lines) + "\n\n"):
                return


# Excel --------------------------------------------------------------------------------------------------

def cell_text(value):
    if value is None:
        return ""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def read_sheets(path, budget, cap):
    import openpyxl  # only the spreadsheet path needs it

    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            if info.file_size > cap:
                raise member_too_large(info.filename, cap)
    workbook = openpyxl.load_workbook(path, read_only=True, data_only=True)
    try:
        read = []
        for sheet in workbook.worksheets:
            if budget.time_is_up():
                break
            if not budget.add(f"## {sheet.title}\n"):
                return
            complete = True
            for row in sheet.iter_rows(values_only=True):
                if budget.time_is_up():
                    complete = False
                    break
                cells = [cell_text(value) for value in row]
                while cells and cells[-1] == "":
                    cells.pop()
                if not cells:
                    continue
                if not budget.add("\t".join(cells) + "\n"):
                    return
            if complete:
                read.append(sheet.title)
            budget.add("\n")
        if budget.out_of_time:
            done = "、".join(read) if read else "无"
            budget.warnings.append(f"工作簿处理时间过长，已完整读取的工作表：{done}")
    finally:
        workbook.close()


# CSV / TSV ----------------------------------------------------------------------------------------------

def is_utf8_file(path):
    """Whether the whole file decodes as UTF-8, read piece by piece: nothing of it is held."""
    decoder = codecs.getincrementaldecoder("utf-8")()
    with open(path, "rb") as source:
        try:
            while True:
                piece = source.read(TABLE_READ_CHARS)
                if not piece:
                    decoder.decode(b"", final=True)
                    return True
                decoder.decode(piece)
        except UnicodeDecodeError:
            return False


def read_table(path, delimiter, budget):
    # Streamed: only the rows that fit in the text are ever held, however large the file.
    if is_utf8_file(path):
        encoding, errors = "utf-8-sig", "strict"
    else:
        encoding, errors = "gb18030", "replace"
        budget.warnings.append("文件不是 UTF-8 编码，已按 GB18030 读取")
    # A cell longer than the whole text cannot be kept anyway.
    csv.field_size_limit(budget.max_chars + 1)
    with open(path, encoding=encoding, errors=errors, newline="") as source:
        rows = 0
        try:
            for row in csv.reader(source, delimiter=delimiter):
                if budget.time_is_up():
                    budget.warnings.append(f"表格处理时间过长，只读取了前 {rows} 行")
                    return
                if not budget.add("\t".join(row) + "\n"):
                    return
                rows += 1
        except csv.Error:
            budget.truncated = True
            budget.warnings.append(f"表格第 {rows + 1} 行的单元格超过 {budget.max_chars} 字符，只读取了前 {rows} 行")


# PDF ----------------------------------------------------------------------------------------------------

# pypdf is pure Python: a hostile file cannot corrupt the parser's memory, but a long document is slow. Pages
# are read in chunks by a few worker processes, and the text is put together in page order.
PDF_PARALLEL_MIN_PAGES = 16
PDF_CHUNK_PAGES = 8
PDF_WORKERS_MAX = 4

_worker_reader = None


class PageTooLarge(Exception):
    """The streams of one page decode to more than the cap."""


class _DecodeAllowance:
    """Bytes that stream decoding may still produce: per page while a page is read, per stream otherwise."""

    def __init__(self):
        self.left = None

    def cap(self):
        return PDF_PAGE_DECODED_MAX_BYTES if self.left is None else self.left

    def charge(self, count):
        if self.left is not None:
            self.left -= count


_allowance = _DecodeAllowance()


def _bounded_decompress(data):
    """pypdf's inflate, never producing more than the allowance (one byte over it raises)."""
    cap = _allowance.cap()
    decoder = zlib.decompressobj(zlib.MAX_WBITS | 32)
    try:
        out = decoder.decompress(data, cap + 1)
    except zlib.error:
        # Damaged data: what inflates before the damage, as pypdf keeps it.
        decoder = zlib.decompressobj(zlib.MAX_WBITS | 32)
        pieces = []
        produced = 0
        for start in range(0, len(data), 256):
            try:
                piece = decoder.decompress(data[start:start + 256], cap + 1 - produced)
            except zlib.error:
                break
            pieces.append(piece)
            produced += len(piece)
            if produced > cap:
                break
        out = b"".join(pieces)
    if len(out) > cap:
        raise PageTooLarge()
    _allowance.charge(len(out))
    return out


def _guard_pypdf():
    import pypdf.filters as filters

    if getattr(filters, "_orvendale_guarded", False):
        return
    plain_decode = filters.decode_stream_data

    def decode_stream_data(stream):
        # The other filters (LZW, run length, ASCII) are bounded after the fact: their ratio is small.
        data = plain_decode(stream)
        if len(data) > _allowance.cap():
            raise PageTooLarge()
        return data

    filters.decompress = _bounded_decompress
    filters.decode_stream_data = decode_stream_data
    filters._orvendale_guarded = True


def open_pdf(path):
    from pypdf import PdfReader

    _guard_pypdf()

    reader = PdfReader(path)
    if reader.is_encrypted:
        try:
            opened = reader.decrypt("")
        except Exception:  # noqa: BLE001 - any failure to open it means the same to the user
            opened = 0
        if not opened:
            raise ReferenceError("PDF 文件已加密，无法读取")
    return reader


def page_texts(reader, start, end, deadline, max_chars):
    """The texts of pages start..end-1; fewer when the deadline passes or the text is already long enough. A
    page whose content decodes to more than the cap gives None."""
    texts = []
    chars = 0
    for index in range(start, end):
        if time.monotonic() >= deadline or chars > max_chars:
            break
        _allowance.left = PDF_PAGE_DECODED_MAX_BYTES
        try:
            text = (reader.pages[index].extract_text() or "").strip()
        except PageTooLarge:
            text = None
        finally:
            _allowance.left = None
        texts.append(text)
        chars += len(text or "")
    return texts


def _init_pdf_worker(path):
    global _worker_reader
    _worker_reader = open_pdf(path)


def _pdf_chunk(start, end, deadline, max_chars):
    return page_texts(_worker_reader, start, end, deadline, max_chars)


def pdf_workers():
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, min(PDF_WORKERS_MAX, cores))


def read_pdf(path, budget):
    reader = open_pdf(path)
    count = len(reader.pages)
    chunks = [(start, min(start + PDF_CHUNK_PAGES, count)) for start in range(0, count, PDF_CHUNK_PAGES)]
    deadline = time.monotonic() + max(0.0, budget.deadline - budget.clock())
    workers = pdf_workers()
    executor = None
    if count >= PDF_PARALLEL_MIN_PAGES and workers > 1:
        from concurrent.futures import ProcessPoolExecutor
        import multiprocessing

        executor = ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("fork"),
                                       initializer=_init_pdf_worker, initargs=(path,))
        futures = [executor.submit(_pdf_chunk, start, end, deadline, budget.max_chars) for start, end in chunks]
        results = (future.result() for future in futures)
    else:
        results = (page_texts(reader, start, end, deadline, budget.max_chars) for start, end in chunks)
    read = 0
    skipped = []
    try:
        for (start, end), texts in zip(chunks, results):
            for text in texts:
                if text is None:
                    skipped.append(str(read + 1))
                    text = f"（本页内容解压后超过 {cap_text(PDF_PAGE_DECODED_MAX_BYTES)}，未读取）"
                if not budget.add(f"## 第 {read + 1} 页\n{text}\n\n"):
                    return
                read += 1
            if len(texts) < end - start or budget.time_is_up():
                budget.out_of_time = True
                budget.truncated = True
                budget.warnings.append(f"PDF 处理时间过长，只读取了前 {read} 页（共 {count} 页）")
                return
    finally:
        if skipped:
            budget.warnings.append(
                f"PDF 第 {'、'.join(skipped)} 页内容解压后超过 {cap_text(PDF_PAGE_DECODED_MAX_BYTES)}，未读取这些页")
        if executor is not None:
            executor.shutdown(wait=False, cancel_futures=True)


# --------------------------------------------------------------------------------------------------------

def extension_of(path):
    name = posixpath.basename(path.replace("\\", "/"))
    dot = name.rfind(".")
    return name[dot + 1:].lower() if dot > 0 else ""


def extract(path, max_chars=MAX_CHARS, seconds=WORK_SECONDS, member_cap=ZIP_MEMBER_MAX_BYTES, clock=time.monotonic):
    """The result document for one file."""
    budget = Budget(max_chars, seconds, clock)
    kind = extension_of(path)
    try:
        if kind in WORD:
            read_word(path, budget, member_cap)
        elif kind in SLIDES:
            read_slides(path, budget, member_cap)
        elif kind in SHEETS:
            read_sheets(path, budget, member_cap)
        elif kind in TABLES:
            read_table(path, TABLES[kind], budget)
        elif kind == "pdf":
            read_pdf(path, budget)
        else:
            return {"error": f"不支持的参考文件格式：{kind or '无扩展名'}"}
    except ReferenceError as failure:
        return {"error": str(failure)}
    except zipfile.BadZipFile:
        return {"error": "文档已损坏或不是有效的 Office 文件"}
    except PageTooLarge:
        return {"error": f"PDF 文件结构解压后超过 {cap_text(PDF_PAGE_DECODED_MAX_BYTES)}，无法读取"}
    except MemoryError:
        return {"error": MEMORY_TEXT}
    except Exception as failure:  # noqa: BLE001 - the program shows the text; the parser must answer
        return {"error": f"参考文件解析失败：{type(failure).__name__}: {failure}"}
    if budget.out_of_time and not budget.warnings:
        budget.warnings.append("参考文件处理时间过长，只读取了部分内容")
    return {"text": budget.text(), "truncated": budget.truncated, "warnings": budget.warnings}


def main(argv=None):
    parser = argparse.ArgumentParser(description="Reads the text of one reference document.")
    parser.add_argument("file")
    parser.add_argument("--output", required=True)
    parser.add_argument("--query", default="")
    args = parser.parse_args(argv)

    result = extract(args.file)
    if "text" in result:
        try:
            with open(args.output, "w", encoding="utf-8", errors="replace") as output:
                output.write(result["text"])
        except OSError as failure:
            result["warnings"].append(f"无法写入解析结果文件：{failure.strerror}")
    line = json.dumps(result, ensure_ascii=False) + "\n"
    sys.stdout.buffer.write(line.encode("utf-8", errors="replace"))
    sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
