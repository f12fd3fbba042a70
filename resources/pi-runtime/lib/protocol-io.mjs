// Standard input and output of the runtime: command lines in, response and event lines out.
//
// stdout belongs to the protocol alone. Anything else that would print there (console.log in a dependency,
// a stray process.stdout.write) is sent to stderr instead, which the core shows as diagnostics.

import { Buffer } from "node:buffer";
import { writeSync } from "node:fs";

const LF = 0x0a;
const CR = 0x0d;

let protocolWrite = null;
const pause = new Int32Array(new SharedArrayBuffer(4));

// Takes stdout for the protocol. Must run before any other module is loaded.
export function claimStdout() {
  if (protocolWrite) return;
  const toStderr = (...args) => {
    try {
      process.stderr.write(args.map((a) => (typeof a === "string" ? a : String(a))).join(" ") + "\n");
    } catch {
      // stderr gone: nothing left to tell
    }
  };
  console.log = toStderr;
  console.info = toStderr;
  console.debug = toStderr;
  console.warn = toStderr;
  console.trace = toStderr;
  console.dir = (value) => toStderr(value);
  console.table = (value) => toStderr(value);
  protocolWrite = (text) => {
    // One synchronous write per line, so lines never interleave and leave in the order they were made.
    const bytes = Buffer.from(text, "utf8");
    let offset = 0;
    while (offset < bytes.length) {
      try {
        offset += writeSync(1, bytes, offset, bytes.length - offset);
      } catch (error) {
        // The core reads slowly (a full pipe): wait a little instead of spinning.
        if (error && error.code === "EAGAIN") {
          Atomics.wait(pause, 0, 0, 2);
          continue;
        }
        throw error;
      }
    }
  };
  process.stdout.write = (chunk, encoding, callback) => {
    try {
      process.stderr.write(chunk, encoding);
    } catch {
      // ignore
    }
    if (typeof encoding === "function") encoding();
    else if (typeof callback === "function") callback();
    return true;
  };
}

export function writeProtocolLine(value) {
  if (!protocolWrite) claimStdout();
  protocolWrite(JSON.stringify(value) + "\n");
}

// Splits a byte stream into lines at LF only (not at U+2028/U+2029 as text readers do), dropping one CR before
// the LF. Each line is decoded as strict UTF-8; a line that is not valid UTF-8 reaches onLine as an Error.
export class LineSplitter {
  constructor(onLine) {
    this.onLine = onLine;
    this.pending = [];
    this.pendingBytes = 0;
    this.decoder = new TextDecoder("utf-8", { fatal: true });
  }

  push(chunk) {
    let start = 0;
    for (;;) {
      const end = chunk.indexOf(LF, start);
      if (end < 0) break;
      this.pending.push(chunk.subarray(start, end));
      this.pendingBytes += end - start;
      this.flushLine();
      start = end + 1;
    }
    if (start < chunk.length) {
      this.pending.push(chunk.subarray(start));
      this.pendingBytes += chunk.length - start;
    }
  }

  // End of input: a last line without LF still counts.
  end() {
    if (this.pendingBytes > 0) this.flushLine();
  }

  flushLine() {
    let bytes = this.pending.length === 1 ? this.pending[0] : Buffer.concat(this.pending, this.pendingBytes);
    this.pending = [];
    this.pendingBytes = 0;
    if (bytes.length > 0 && bytes[bytes.length - 1] === CR) bytes = bytes.subarray(0, bytes.length - 1);
    let text;
    try {
      text = this.decoder.decode(bytes);
    } catch {
      this.onLine(new Error("命令行不是有效的 UTF-8"));
      return;
    }
    this.onLine(text);
  }
}
