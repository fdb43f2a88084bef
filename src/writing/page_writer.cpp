#include "writing/page_writer.h"

#include <cstdint>
#include <cstring>

#include "container/property_list.h"
#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "container/tiff_entry.h"
#include "pixels/row_converter.h"
#include "platform/runtime.h"
#include "reading/codec.h"
#include "reading/codec_factory.h"
#include "reading/page_codec.h"
#include "reading/page_information.h"
#include "reading/predictor.h"

namespace {

// The stream position as a 32-bit value (beyond 4 GiB: 0xFFFFFFFF), or the
// stream's failure as a negative value.
int64_t Position32(HostStream* s) {
  const int64_t r = s->Position();
  if (StreamFailed(r)) return r;
  return r > 0xFFFFFFFFll ? 0xFFFFFFFFll : r;
}

uint32_t TextKeyOf(uint16_t t) {
  for (const TextTag& tt : kTextTags)
    if (tt.tag == t) return tt.key;
  return 0;
}

ResultCode WriteRational(TiffDocument* doc, TiffEntry* e, uint32_t position, uint32_t numerator) {
  SetEntryValueField(e, position);
  const ResultCode r = doc->WriteU32(numerator, kCurrentPosition);
  return rc::IsFailure(r) ? r : doc->WriteU32(1, kCurrentPosition);
}

// The colour map: n red, then n green, then n blue values, each 8-bit
// component c as c x 257. A palette image without colours gets a grey ramp
// from black to white, so that the page still has a colour map a reader can
// use (one value 0 is no colour map).
ResultCode WriteColorMap(TiffDocument* doc, TiffDirectory* d, TiffEntry* e, uint32_t position, const HostImage* image) {
  if (d->bitsPerSample < 1 || d->bitsPerSample > 8) return rc::kUnsupportedLayout;
  const uint32_t n = 1u << d->bitsPerSample;  // 16 or 256: palette pages are 4 or 8 bits
  uint16_t values[3 * 256];
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t red, green, blue;
    if (image->coloursUsed != 0) {
      red = image->colourTable[i].red;
      green = image->colourTable[i].green;
      blue = image->colourTable[i].blue;
    } else {
      red = green = blue = uint8_t(i * 255 / (n - 1));
    }
    values[i] = uint16_t(red * 257);
    values[n + i] = uint16_t(green * 257);
    values[2 * n + i] = uint16_t(blue * 257);
  }
  SetEntryValueField(e, position);
  e->count = 3 * n;
  return doc->WriteU16Array(values, 3 * n, kCurrentPosition);
}

// Completes one entry with the values the writer knows now; out-of-line
// values are written at the current position.
ResultCode CompleteEntry(TiffDirectory* d, TiffEntry* e, HostImage* image, uint32_t start, uint32_t stripBytes) {
  TiffDocument* doc = d->document;
  HostStream* s = doc->stream;
  auto here = [&](uint32_t* position) -> ResultCode {
    const int64_t p = Position32(s);
    if (StreamFailed(p)) return StreamCode(p);
    *position = uint32_t(p);
    return rc::kOk;
  };
  uint32_t position = 0;
  ResultCode r = rc::kOk;
  switch (e->tag) {
    case tag::kBitsPerSample:
      if (d->samplesPerPixel >= 3) {
        if ((r = here(&position)) != rc::kOk) return r;
        SetEntryValueField(e, position);
        for (uint32_t i = 0; i < d->samplesPerPixel; ++i) {
          const ResultCode w = doc->WriteU16(d->bitsPerSample, kCurrentPosition);
          if (rc::IsFailure(w)) r = w;
        }
      } else if (d->samplesPerPixel == 2) {
        const uint16_t bps = d->bitsPerSample;
        std::memcpy(e->value + 2, &bps, 2);
      }
      e->count = d->samplesPerPixel;
      return r;
    case tag::kStripOffsets:
      if (EntryValueField(e) == 0) SetEntryValueField(e, start);
      return rc::kOk;
    case tag::kStripByteCounts:
      if (EntryValueField(e) == 0) SetEntryValueField(e, stripBytes);
      return rc::kOk;
    case tag::kXResolution:
    case tag::kYResolution:
      if ((r = here(&position)) != rc::kOk) return r;
      return WriteRational(doc, e, position, e->tag == tag::kXResolution ? d->xDpi : d->yDpi);
    case tag::kColorMap:
      if ((r = here(&position)) != rc::kOk) return r;
      return WriteColorMap(doc, d, e, position, image);
    default:
      if (const uint32_t k = TextKeyOf(e->tag)) return WriteTextValue(e, FindProperty(image->properties, k), s);
      return rc::kOk;
  }
}

// Buffers of one strip encoding, released together.
struct StripBuffers {
  uint8_t* output = nullptr;
  uint8_t* hostRow = nullptr;
  uint8_t* fileRow = nullptr;
  ~StripBuffers() {
    MKfree(output);
    MKfree(hostRow);
    MKfree(fileRow);
  }
};

// A strip's rows gathered for a codec that encodes them in one call, and the
// room for its output.
struct WholeStrip {
  uint8_t* rows = nullptr;
  uint8_t* output = nullptr;
  uint64_t room = 0;
  ~WholeStrip() {
    MKfree(rows);
    MKfree(output);
  }
};

// Writes the codec's output bytes; 0 or the stream's failure.
ResultCode WriteOutput(TiffDocument* doc, const uint8_t* bytes, uint32_t count) {
  return count ? doc->WriteBytes(bytes, count, kCurrentPosition) : rc::kOk;
}

// Gathers a strip's bytes into writes of about 512 KiB: one stream write per
// row costs more than the row's bytes. The bytes reach the stream in order,
// all of them by Flush; without a buffer every write goes straight through.
class StagedWriter {
 public:
  explicit StagedWriter(TiffDocument* doc) : doc_(doc) { buffer_ = static_cast<uint8_t*>(MKallocI(kCapacity, 255)); }
  ~StagedWriter() { MKfree(buffer_); }
  StagedWriter(const StagedWriter&) = delete;
  StagedWriter& operator=(const StagedWriter&) = delete;

  ResultCode Write(const uint8_t* bytes, uint32_t count) {
    ResultCode r;
    uint8_t* room = Reserve(count, &r);
    if (rc::IsFailure(r)) return r;
    if (!room) return WriteOutput(doc_, bytes, count);  // the staged bytes are out already
    std::memcpy(room, bytes, count);
    Commit(count);
    return rc::kOk;
  }
  // Room for count bytes at the end of the staged ones, flushing them first
  // when they leave too little; null when there is no buffer or count is
  // above its capacity (the staged bytes are then flushed), or when the flush
  // failed (*r tells).
  uint8_t* Reserve(uint32_t count, ResultCode* r) {
    *r = rc::kOk;
    if (!buffer_) return nullptr;
    if (uint64_t(used_) + count > kCapacity) {
      *r = Flush();
      if (rc::IsFailure(*r) || count > kCapacity) return nullptr;
    }
    return buffer_ + used_;
  }
  // Takes count bytes written at the place Reserve gave.
  void Commit(uint32_t count) { used_ += count; }
  ResultCode Flush() {
    const uint32_t n = used_;
    used_ = 0;
    return buffer_ ? WriteOutput(doc_, buffer_, n) : rc::kOk;
  }

 private:
  // Just over 512 KiB: the C library copies blocks from that size on with
  // vector stores, faster than the string instruction it takes below; the
  // buffer still stays near the second-level cache.
  static constexpr uint32_t kCapacity = (512u << 10) + 4096;
  TiffDocument* doc_;
  uint8_t* buffer_ = nullptr;
  uint32_t used_ = 0;
};

}  // namespace

ResultCode WriteTextValue(TiffEntry* e, const Property* text, HostStream* stream) {
  if (!text || !stream || text->type != proptype::kText || text->value == 0) return rc::kInvalidArgument;
  const DStringW& wide = *reinterpret_cast<const DStringW*>(static_cast<uintptr_t>(text->value));
  const DString narrow(wide);
  // Every character gives at least one byte: an empty copy of a text that
  // is not empty means memory ran out, and an empty tag would lose the text.
  if (wide.GetLength() != 0 && narrow.GetLength() == 0) return rc::kOutOfMemory;
  const uint32_t count = narrow.GetLength() + 1;
  e->type = fieldtype::kAscii;
  e->count = count;
  if (count <= 4) {
    std::memset(e->value, 0, 4);
    std::memcpy(e->value, narrow.GetBuffer(), count - 1);
    return rc::kOk;
  }
  const int64_t p = Position32(stream);
  if (StreamFailed(p)) return StreamCode(p);
  SetEntryValueField(e, uint32_t(p));
  // The text and its zero byte in one write.
  int64_t w = stream->Write(narrow.GetBuffer(), count - 1);
  if (!StreamFailed(w)) {
    const uint8_t zero = 0;
    w = stream->Write(&zero, 1);
  }
  return StreamFailed(w) ? StreamCode(w) : rc::kOk;
}

ResultCode WriteDirectory(TiffDirectory* d) {
  TiffDocument* doc = d->document;
  if (!doc || !doc->stream) return rc::kInvalidArgument;
  if (d->entries.count > 0xFFFF) return rc::kInvalidArgument;
  const int64_t p = Position32(doc->stream);
  if (StreamFailed(p)) return StreamCode(p);
  d->ifdOffset = uint32_t(p);
  ResultCode r = doc->WriteU16(uint16_t(d->entries.count), kCurrentPosition);
  for (uint64_t i = 0; i < d->entries.count && !rc::IsFailure(r); ++i) r = WriteEntry(&d->entries[i], doc);
  if (!rc::IsFailure(r)) r = doc->WriteU32(d->nextIfdOffset, kCurrentPosition);
  return rc::IsFailure(r) ? r : rc::kOk;
}

ResultCode EncodeWithPageCodec(TiffDirectory* d, HostImage* image) {
  PageCodec* codec = nullptr;
  ResultCode r = CreatePageEncoder(d->compression, d, &codec);
  if (rc::IsFailure(r)) return r;
  const uint32_t total = d->progressTotal;
  uint32_t step = 1;
  if (total > 1024) {
    step = 2;
    while (total / step > 1024) ++step;
  }
  d->document->ProgressStart(total, step);
  codec->hostImage = image->pixelAccess;
  r = codec->EncodeImage();
  if (rc::IsFailure(r)) {
    codec->Abort();
  } else {
    r = codec->FinishEncode();
  }
  codec->Destroy();
  return r;
}

ResultCode EncodeStrip(TiffDirectory* d, HostImage* image) {
  TiffDocument* doc = d->document;
  Codec* codec = nullptr;
  ResultCode r = CreateEncoder(d->compression, d, &codec);
  if (r == rc::kIncorrectCodingScheme) return EncodeWithPageCodec(d, image);
  if (rc::IsFailure(r)) return r;

  const uint32_t total = d->progressTotal;
  doc->ProgressStart(total, total < 512 ? 1 : total / 512);
  codec->rowLength = d->imageWidth;
  codec->bitsPerPixel = d->bitsPerPixel;

  // A row whose bits per pixel are not its samples' sum cannot be described
  // by BitsPerSample: no such page is written.
  if (d->bitsPerPixel != uint32_t(d->bitsPerSample) * d->samplesPerPixel) r = rc::kUnsupportedLayout;
  if (!rc::IsFailure(r)) r = Select(&d->rowConverter, d, 0);
  if (!rc::IsFailure(r)) r = SetUpPredictor(&d->predictorStage, d);
  if (rc::IsFailure(r)) {
    codec->Destroy();
    return r;
  }
  r = codec->BeginEncodeChunk();
  if (rc::IsFailure(r)) {
    codec->Destroy();
    return r;
  }

  const uint32_t width = d->imageWidth;
  const uint64_t fileRowBytes = (uint64_t(d->bitsPerPixel) * width + 7) / 8;
  const uint64_t hostRowBytes = (uint64_t(image->bitCount) * width + 7) / 8;
  const uint64_t outputBytes = fileRowBytes > 4096 ? fileRowBytes : 4096;
  StripBuffers buffers;
  const bool converting = d->rowConverter.owner != nullptr;
  if (outputBytes > 0xFFFFFFFFull || hostRowBytes > 0xFFFFFFFFull) {
    r = rc::kOutOfMemory;
  } else {
    buffers.output = static_cast<uint8_t*>(MKallocI(outputBytes, 255));
    buffers.hostRow = static_cast<uint8_t*>(MKallocI(hostRowBytes ? hostRowBytes : 1, 255));
    if (converting) buffers.fileRow = static_cast<uint8_t*>(MKallocI(fileRowBytes ? fileRowBytes : 1, 255));
    if (!buffers.output || !buffers.hostRow || (converting && !buffers.fileRow)) r = rc::kOutOfMemory;
  }
  if (r == rc::kOutOfMemory) {
    codec->Abort();  // the chunk has begun: the engine holds state of its own
    codec->Destroy();
    return r;
  }
  uint8_t* fileRow = converting ? buffers.fileRow : buffers.hostRow;
  const uint32_t outputSize = uint32_t(outputBytes);

  // A codec that compresses a whole strip faster gets all its rows at once,
  // gathered as the file stores them; without the memory for that the rows
  // go through EncodeRow one by one.
  const uint64_t stripBytes = fileRowBytes * d->imageLength;  // both below 2^32
  WholeStrip whole;
  if (converting || hostRowBytes >= fileRowBytes) {
    const uint64_t room = codec->WholeChunkRoom(stripBytes);
    if (room && room <= SIZE_MAX) {
      whole.rows = static_cast<uint8_t*>(MKallocI(stripBytes, 255));
      whole.output = whole.rows ? static_cast<uint8_t*>(MKallocI(room, 255)) : nullptr;
      if (whole.output) {
        whole.room = room;
      } else {
        MKfree(whole.rows);
        whole.rows = nullptr;
      }
    }
  }

  r = rc::kOk;
  StagedWriter staged(doc);
  // Hands one file row to the codec and stages what it produces.
  auto encodeRow = [&](const uint8_t* row) -> ResultCode {
    ResultCode e;
    do {
      uint32_t produced = 0;
      e = codec->EncodeRow(buffers.output, row, outputSize, &produced);
      if (produced && !rc::IsFailure(e)) {
        const ResultCode w = staged.Write(buffers.output, produced);
        if (rc::IsFailure(w)) e = w;
      }
    } while (e == 2);
    return e;
  };
  // The uncompressed codec only copies the row: its bytes are staged as they are.
  const bool plainCopy = d->compression == 1 && fileRowBytes <= outputSize;
  for (uint32_t y = 0; y < d->imageLength && !rc::IsFailure(r); ++y) {
    if (!doc->ProgressTick(1)) {
      r = rc::kCancelled;
      break;
    }
    if (!doc->rowSupplier) {
      r = rc::kInvalidArgument;
      break;
    }
    // Rows that are stored as the host gives them go straight into the
    // staged bytes, or into the gathered strip.
    uint8_t* const gathered = whole.rows ? whole.rows + uint64_t(y) * fileRowBytes : nullptr;
    uint8_t* direct = nullptr;
    if (!converting && hostRowBytes == fileRowBytes) {
      if (gathered) {
        direct = gathered;
      } else if (plainCopy && !d->predictorStage.owner) {
        direct = staged.Reserve(uint32_t(fileRowBytes), &r);
        if (rc::IsFailure(r)) break;
      }
    }
    uint8_t* const hostRow = direct ? direct : buffers.hostRow;
    const int32_t supplied = doc->rowSupplier(hostRow, doc->supplierData);
    if (supplied < 0) {
      r = ResultCode(supplied);
      break;
    }
    if (d->predictorStage.owner) d->predictorStage.rowFunction(hostRow, hostRow, width, &d->predictorStage);
    uint8_t* row = direct ? direct : fileRow;
    if (converting) {
      row = gathered ? gathered : fileRow;
      r = d->rowConverter.rowFunction(row, hostRow, width, &d->rowConverter);
      if (rc::IsFailure(r)) break;
    } else if (gathered && !direct) {
      std::memcpy(gathered, hostRow, size_t(fileRowBytes));
    }
    // A gathered row's second unit is ticked when the strip is encoded.
    if (gathered) continue;
    if (!doc->ProgressTick(1)) {
      r = rc::kCancelled;
      break;
    }
    if (direct) {
      staged.Commit(uint32_t(fileRowBytes));
    } else if (plainCopy) {
      r = staged.Write(row, uint32_t(fileRowBytes));
    } else {
      r = encodeRow(row);
    }
  }
  bool complete = false;  // the codec's data is complete without FlushEncode
  if (!rc::IsFailure(r) && whole.rows) {
    uint64_t produced = 0;
    if (codec->EncodeChunkWhole(whole.rows, stripBytes, whole.output, whole.room, &produced)) {
      complete = true;
      if (!doc->ProgressTick(d->imageLength)) r = rc::kCancelled;
      for (uint64_t done = 0; done < produced && !rc::IsFailure(r);) {
        const uint64_t piece = produced - done < (uint64_t(1) << 30) ? produced - done : uint64_t(1) << 30;
        r = WriteOutput(doc, whole.output + done, uint32_t(piece));
        done += piece;
      }
    } else {
      for (uint32_t y = 0; y < d->imageLength && !rc::IsFailure(r); ++y) {
        r = encodeRow(whole.rows + uint64_t(y) * fileRowBytes);
        if (!rc::IsFailure(r) && !doc->ProgressTick(1)) r = rc::kCancelled;
      }
    }
  }
  if (!rc::IsFailure(r)) {
    const ResultCode tail = complete ? rc::kOk : codec->FlushEncode();
    if (rc::IsFailure(tail)) {
      r = tail;
    } else {
      r = staged.Write(buffers.output, tail);
      if (!rc::IsFailure(r)) r = staged.Flush();
      if (!rc::IsFailure(r)) r = codec->FinishEncode();
      if (!rc::IsFailure(r) && !doc->ProgressTick(1)) r = rc::kCancelled;
    }
  }
  if (rc::IsFailure(r)) {
    codec->Abort();
  } else {
    r = rc::kOk;
  }
  codec->Destroy();
  return r;
}

ResultCode WritePage(TiffDirectory* d, HostImage* image) {
  TiffDocument* doc = d ? d->document : nullptr;
  if (!doc || !doc->stream || !image) return rc::kInvalidArgument;
  HostStream* s = doc->stream;
  // New pages go after everything the stream holds; a seek that failed would
  // leave the writes at an unknown place inside the old content.
  int64_t p = s->Seek(2, 0);
  if (StreamFailed(p)) return StreamCode(p);
  p = Position32(s);
  if (StreamFailed(p)) return StreamCode(p);
  // Rows of RLE with word alignment start on 16-bit boundaries, which
  // readers count from the strip's start or from the file's (libtiff does
  // either, as it maps the file or not): a strip at an even offset reads the
  // same both ways.
  if (d->compression == 32771 && (p & 1)) {
    const uint8_t pad = 0;
    if (const int64_t w = s->Write(&pad, 1); StreamFailed(w)) return StreamCode(w);
    ++p;
  }
  const uint32_t start = uint32_t(p);

  ResultCode r = EncodeStrip(d, image);
  if (rc::IsFailure(r)) return r;
  p = Position32(s);
  if (StreamFailed(p)) return StreamCode(p);
  const uint32_t stripBytes = uint32_t(p) - start;

  for (uint64_t i = 0; i < d->entries.count; ++i) {
    r = CompleteEntry(d, &d->entries[i], image, start, stripBytes);
    if (rc::IsFailure(r)) return r;
  }
  return WriteDirectory(d);
}
