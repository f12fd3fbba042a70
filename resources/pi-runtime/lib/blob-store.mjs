// Images kept by content: one file per image in the agent home's "blobs" folder, named by the lower-case hex
// SHA-256 of its bytes. Session content and events refer to an image as "blob:sha256:<digest>", which the
// desktop program resolves with load_pi_blob_image.

import { createHash, randomBytes } from "node:crypto";
import { closeSync, fsyncSync, lstatSync, mkdirSync, openSync, readFileSync, renameSync, rmSync, writeSync } from "node:fs";
import { join } from "node:path";

export const BLOB_PREFIX = "blob:sha256:";
const REFERENCE_PATTERN = /^blob:sha256:([0-9a-fA-F]{64})$/;
// The same bound the desktop program applies when it shows an image.
export const MAX_BLOB_IMAGE_BYTES = 10 * 1024 * 1024;

export function parseBlobReference(text) {
  if (typeof text !== "string") return null;
  const match = REFERENCE_PATTERN.exec(text.trim());
  return match ? match[1].toLowerCase() : null;
}

// The image type told by the leading bytes, as the desktop program tells it; null for anything else.
export function sniffImageType(bytes) {
  if (bytes.length >= 8 && bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return "image/png";
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return "image/jpeg";
  if (bytes.length >= 12 && bytes.toString("latin1", 0, 4) === "RIFF" && bytes.toString("latin1", 8, 12) === "WEBP") return "image/webp";
  return null;
}

export class BlobStore {
  constructor(folder) {
    this.folder = folder;
  }

  pathOf(digest) {
    return join(this.folder, digest);
  }

  // Stores the bytes (once per content) and returns the reference text.
  put(bytes) {
    const digest = createHash("sha256").update(bytes).digest("hex");
    const target = this.pathOf(digest);
    if (!this.holds(target, bytes.length)) {
      mkdirSync(this.folder, { recursive: true });
      // Written beside the target and renamed over it, so a reader never sees half an image.
      const temporary = join(this.folder, `.${digest}.${randomBytes(6).toString("hex")}.tmp`);
      const fd = openSync(temporary, "wx", 0o600);
      try {
        let offset = 0;
        while (offset < bytes.length) offset += writeSync(fd, bytes, offset, bytes.length - offset);
        fsyncSync(fd);
      } finally {
        closeSync(fd);
      }
      try {
        renameSync(temporary, target);
      } catch (error) {
        rmSync(temporary, { force: true });
        throw error;
      }
    }
    return BLOB_PREFIX + digest;
  }

  // The bytes of a reference, or null when the file is gone, is not a plain file or no longer matches.
  get(reference) {
    const digest = parseBlobReference(reference);
    if (!digest) return null;
    const path = this.pathOf(digest);
    try {
      if (!lstatSync(path).isFile()) return null;
      const bytes = readFileSync(path);
      if (createHash("sha256").update(bytes).digest("hex") !== digest) return null;
      return bytes;
    } catch {
      return null;
    }
  }

  holds(path, size) {
    try {
      const stat = lstatSync(path);
      return stat.isFile() && stat.size === size;
    } catch {
      return false;
    }
  }
}

function isInlineImage(value) {
  return value !== null && typeof value === "object" && value.type === "image" && typeof value.data === "string" &&
    !value.data.startsWith(BLOB_PREFIX);
}

// A copy of `value` in which every inline image part ({type: "image", data: base64, mimeType}) carries a blob
// reference in `data` instead of its bytes. The value itself is not changed. Only images the desktop program
// can show from a blob become one (PNG, JPEG or WebP of at most MAX_BLOB_IMAGE_BYTES); any other image stays
// inline, so that it is never replaced by a reference nobody can load.
export function externalizeImages(value, store) {
  if (Array.isArray(value)) return value.map((item) => externalizeImages(item, store));
  if (value === null || typeof value !== "object") return value;
  if (isInlineImage(value)) {
    const copy = { ...value };
    const bytes = Buffer.from(value.data, "base64");
    if (bytes.length === 0 || bytes.length > MAX_BLOB_IMAGE_BYTES || !sniffImageType(bytes)) return copy;
    try {
      copy.data = store.put(bytes);
    } catch {
      // Without a blob the image stays inline: the record is kept whole rather than lose the picture.
    }
    return copy;
  }
  const copy = {};
  for (const [key, item] of Object.entries(value)) copy[key] = externalizeImages(item, store);
  return copy;
}

// Puts the bytes back into image parts that hold a blob reference, in place (used on a resumed session so the
// model sees the images again). An image whose blob is gone becomes a short text part.
export function inlineImages(value, store) {
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) {
      const item = value[i];
      if (item && typeof item === "object" && item.type === "image" && typeof item.data === "string" && item.data.startsWith(BLOB_PREFIX)) {
        const bytes = store.get(item.data);
        value[i] = bytes ? { ...item, data: bytes.toString("base64") } : { type: "text", text: `[图片已不可用：${item.data}]` };
      } else {
        inlineImages(item, store);
      }
    }
    return value;
  }
  if (value !== null && typeof value === "object") for (const item of Object.values(value)) inlineImages(item, store);
  return value;
}
