#include "tools/kezctl/repair.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "components/avi/avi_format.h"
#include "filemgr/wave_file_writer.h"
#include "platform/platform.h"

namespace kez::ctl {
namespace {

using avi::AviMainHeader;
using avi::AviOldIndexEntry;
using avi::AviStdIndexEntry;
using avi::AviStdIndexHeader;
using avi::AviStreamHeader;
using avi::AviSuperIndexEntry;
using avi::AviSuperIndexHeader;
using avi::ChunkHeader;
using avi::FourCC;
using avi::ListHeader;

uint64_t Padded(uint64_t n) { return n + (n & 1); }

uint32_t Clamp32(uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Positioned reads of the file being examined.
class Source {
 public:
  Source(File* file, uint64_t size) : file_(file), size_(size) {}
  uint64_t size() const { return size_; }
  // False unless all `n` bytes at `offset` were read.
  bool ReadAt(uint64_t offset, void* buffer, size_t n) {
    if (offset > size_ || n > size_ - offset) return false;
    if (!file_->Seek(static_cast<int64_t>(offset), Whence::kBegin).ok()) {
      return false;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < n) {
      size_t got = 0;
      if (!file_->Read(out + done, n - done, &got).ok() || got == 0) {
        return false;
      }
      done += got;
    }
    return true;
  }
  template <typename T>
  bool Read(uint64_t offset, T* value) {
    return ReadAt(offset, value, sizeof *value);
  }

 private:
  File* const file_;
  const uint64_t size_;
};

// One patch of bytes at a file offset.
struct Patch {
  uint64_t offset;
  std::vector<uint8_t> bytes;
};

void AddPatch32(std::vector<Patch>* patches, uint64_t offset, uint32_t value) {
  Patch p{offset, std::vector<uint8_t>(4)};
  std::memcpy(p.bytes.data(), &value, 4);
  patches->push_back(std::move(p));
}

template <typename T>
void Append(std::vector<uint8_t>* out, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out->insert(out->end(), p, p + sizeof value);
}

// What the file needs: its length after the cut, what follows the cut, and
// the header fields to set.  Applied in that order, so that a repair cut
// short itself leaves no more than a file that still needs repair.
struct RepairPlan {
  uint64_t cutAt = 0;
  std::vector<uint8_t> tail;
  std::vector<Patch> patches;
};

// True when the file already holds everything the plan would write.
bool AlreadyApplied(Source* source, const RepairPlan& plan) {
  if (plan.cutAt + plan.tail.size() != source->size()) return false;
  std::vector<uint8_t> existing(plan.tail.size());
  if (!plan.tail.empty() &&
      (!source->ReadAt(plan.cutAt, existing.data(), existing.size()) ||
       existing != plan.tail)) {
    return false;
  }
  for (const Patch& patch : plan.patches) {
    std::vector<uint8_t> bytes(patch.bytes.size());
    if (!source->ReadAt(patch.offset, bytes.data(), bytes.size()) ||
        bytes != patch.bytes) {
      return false;
    }
  }
  return true;
}

Status ApplyPlan(File* file, const RepairPlan& plan) {
  Status s = file->SetLength(plan.cutAt);
  if (s.ok() && !plan.tail.empty()) {
    s = file->Seek(static_cast<int64_t>(plan.cutAt), Whence::kBegin);
    if (s.ok()) s = file->Write(plan.tail.data(), plan.tail.size());
  }
  for (const Patch& patch : plan.patches) {
    if (!s.ok()) break;
    s = file->Seek(static_cast<int64_t>(patch.offset), Whence::kBegin);
    if (s.ok()) s = file->Write(patch.bytes.data(), patch.bytes.size());
  }
  if (s.ok()) s = file->Sync();
  if (s.ok()) s = file->Close();
  return s;
}

// Carries out `plan` (described by `what`): nothing when the file holds it
// already, only the words in a dry run.
RepairReport Carry(File* file, Source* src, const RepairPlan& plan,
                   const std::string& what, bool dryRun) {
  RepairReport report;
  if (AlreadyApplied(src, plan)) {
    report.outcome = RepairOutcome::kComplete;
    report.detail = "complete, nothing to do";
    return report;
  }
  report.outcome = RepairOutcome::kRepaired;
  if (dryRun) {
    report.detail = "would repair: " + what;
    return report;
  }
  const Status s = ApplyPlan(file, plan);
  if (!s.ok()) {
    report.outcome = RepairOutcome::kFailed;
    report.detail = "writing failed: " + s.ToString();
    return report;
  }
  report.detail = "repaired: " + what;
  return report;
}

// ---------------------------------------------------------------- AVI

// Whether a frame's bytes begin a picture that decodes on its own.  Only
// the first bytes are looked at: parameter sets and slice headers come
// first in every access unit a camera sends.
bool IsKeyFrame(uint32_t fourcc, const uint8_t* p, size_t n) {
  if (fourcc == avi::kFourCCMjpeg) return true;
  bool sawStartCode = false;
  for (size_t i = 0; i + 3 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    sawStartCode = true;
    const uint8_t b = p[i + 3];
    if (fourcc == avi::kFourCCHevc) {
      const int type = b >> 1 & 0x3F;
      if (type >= 16 && type <= 21) return true;
    } else if (fourcc == avi::kFourCCMpeg4) {
      // A VOP start code; its first two bits are the coding type (0: I).
      if (b == 0xB6) return i + 4 < n && (p[i + 4] >> 6) == 0;
    } else if ((b & 0x1F) == 5) {
      return true;  // an IDR slice
    }
    i += 2;
  }
  // Data that is none of these: every frame counts as a key frame, so that
  // a player can start anywhere rather than nowhere.
  return !sawStartCode;
}

struct AviFrame {
  int stream = 0;
  uint64_t offset = 0;  // of the chunk header
  uint32_t size = 0;
  bool key = false;
};

struct AviStdIndex {
  int stream = 0;
  uint64_t offset = 0;     // of the chunk header
  uint32_t chunkSize = 0;  // with its header
  uint32_t entries = 0;
};

struct AviSegment {
  uint64_t riff = 0;
  uint64_t movi = 0;  // 'LIST' of its 'movi' list; 0: none
  // After the last complete chunk of the 'movi' list, and after the last
  // complete one that is not a standard index.
  uint64_t moviEnd = 0;
  uint64_t moviEndOfFrames = 0;
  std::vector<AviFrame> frames;  // in file order, all streams
  std::vector<AviStdIndex> indexes;
  bool idx1 = false;  // a complete 'idx1' follows the 'movi' list
  uint64_t end = 0;   // after its last complete chunk
  // Complete chunks after the indexes ("TIME"): offset and size with header.
  std::vector<std::pair<uint64_t, uint64_t>> trailer;
};

struct AviHeader {
  uint64_t avih = 0;  // data offsets
  std::vector<uint64_t> strh;
  std::vector<uint32_t> fourcc;
  std::vector<uint64_t> indx;  // chunk header offsets, 0 when not reserved
  uint64_t odml = 0;           // chunk header offset, 0 when not reserved
  uint32_t mainFlags = 0;
};

bool IsMoviChild(uint32_t id, int streams, int* frameStream, int* indexStream) {
  *frameStream = *indexStream = -1;
  for (int s = 0; s < streams; ++s) {
    if (id == avi::VideoChunkId(s)) *frameStream = s;
    if (id == avi::StdIndexChunkId(s)) *indexStream = s;
  }
  return *frameStream >= 0 || *indexStream >= 0 || id == avi::kTagJunk;
}

bool PrintableTag(uint32_t tag) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = tag >> (8 * i) & 0xFF;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Reads the header list; false when it is not there in full or is not the
// editors' layout.
bool ReadAviHeader(Source* src, AviHeader* header, uint64_t* afterHdrl,
                   std::string* why) {
  ListHeader hdrl{};
  if (!src->Read(12, &hdrl) || hdrl.id != avi::kTagList ||
      hdrl.type != avi::kListHdrl) {
    *why = "the header list is missing or cut off";
    return false;
  }
  const uint64_t end = 20 + uint64_t{hdrl.size};
  if (end > src->size()) {
    *why = "the header list is cut off";
    return false;
  }
  bool haveMain = false;
  for (uint64_t p = 24; p + 8 <= end;) {
    ChunkHeader ch{};
    if (!src->Read(p, &ch)) break;
    const uint64_t next = p + 8 + Padded(ch.size);
    if (ch.id == avi::kTagAvih && ch.size >= sizeof(AviMainHeader)) {
      AviMainHeader main{};
      if (!src->Read(p + 8, &main)) break;
      header->avih = p + 8;
      header->mainFlags = main.flags;
      haveMain = true;
    } else if ((ch.id == avi::kTagJunk || ch.id == avi::kTagList) &&
               ch.size == avi::kOdmlDataSize) {
      header->odml = p;  // the OpenDML header, or the room kept for it
    } else if (ch.id == avi::kTagList) {
      uint32_t type = 0;
      if (src->Read(p + 8, &type) && type == avi::kListStrl) {
        uint64_t strh = 0, indx = 0;
        uint32_t fourcc = 0;
        const uint64_t listEnd = std::min(end, p + 8 + uint64_t{ch.size});
        for (uint64_t q = p + 12; q + 8 <= listEnd;) {
          ChunkHeader sub{};
          if (!src->Read(q, &sub)) break;
          AviStreamHeader sh{};
          if (sub.id == avi::kTagStrh && sub.size >= sizeof sh &&
              src->Read(q + 8, &sh) && sh.fccType == avi::kStreamTypeVideo) {
            strh = q + 8;
            fourcc = sh.fccHandler;
          } else if ((sub.id == avi::kTagJunk || sub.id == avi::kTagIndx) &&
                     sub.size == avi::kSuperIndexDataSize) {
            indx = q;
          }
          q += 8 + Padded(sub.size);
        }
        if (strh == 0) {
          *why = "a stream that is not video";
          return false;
        }
        header->strh.push_back(strh);
        header->fourcc.push_back(fourcc);
        header->indx.push_back(indx);
      }
    }
    p = next;
  }
  const size_t streams = header->strh.size();
  if (!haveMain || streams == 0 || streams > avi::kMaxStreams) {
    *why = "the header does not describe one or two video streams";
    return false;
  }
  *afterHdrl = Padded(end);
  return true;
}

// A power cut can leave a file's newest blocks as zeros: ext4 commits a
// file's size and blocks before their data has been written (unwritten
// extents read back as zeros), and a device writes the blocks of one
// hand-over in any order.  No coded picture holds a whole block of zero
// bytes, nor ends in kShortestZeroTail of them (H.264 escapes every run of
// zero bytes), so a frame with a zero block (or whose part in its last
// block is zero) was never whole on the device.  Only the end of a file can be
// in that state (a recorder hands its data over within a second or two), so
// only frames in the last kZeroCheckBytes are read for it.
constexpr uint64_t kFileBlock = 4096;
constexpr uint64_t kZeroCheckBytes = 64ull << 20;
constexpr uint64_t kShortestZeroTail = 16;

bool AllZero(const std::vector<uint8_t>& bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool HoldsZeroBlock(Source* src, uint64_t from, uint64_t to) {
  if (to + kZeroCheckBytes < src->size()) return false;
  std::vector<uint8_t> block(kFileBlock);
  for (uint64_t at = (from + kFileBlock - 1) / kFileBlock * kFileBlock; at < to;
       at += kFileBlock) {
    const size_t n = static_cast<size_t>(std::min(kFileBlock, to - at));
    if (n < kFileBlock && n < kShortestZeroTail) break;
    if (!src->ReadAt(at, block.data(), n)) return true;
    if (AllZero(block, n)) return true;
  }
  return false;
}

// Walks the file after the header list: every segment, its 'movi' list,
// its indexes and what follows them, up to the first chunk that is cut off
// or not of the layout.
bool WalkAvi(Source* src, const AviHeader& header, uint64_t start,
             std::vector<AviSegment>* segments) {
  const int streams = static_cast<int>(header.strh.size());
  segments->assign(1, AviSegment{});
  uint64_t pos = start;
  segments->back().end = pos;
  while (pos + 8 <= src->size()) {
    ChunkHeader ch{};
    if (!src->Read(pos, &ch)) return false;
    AviSegment& seg = segments->back();
    if (ch.id == avi::kTagRiff) {
      uint32_t form = 0;
      if (!src->Read(pos + 8, &form) || form != avi::kFormAvix) break;
      AviSegment next;
      next.riff = pos;
      pos += 12;
      next.end = pos;
      segments->push_back(std::move(next));
      continue;
    }
    const uint64_t chunkEnd = pos + 8 + uint64_t{ch.size};
    uint32_t type = 0;
    if (ch.id == avi::kTagList && src->Read(pos + 8, &type) &&
        type == avi::kListMovi && seg.movi == 0) {
      // The list's own size may be a placeholder or describe less than the
      // file holds: its end is where its chunks end.
      seg.movi = pos;
      uint64_t p = pos + 12;
      seg.moviEnd = seg.moviEndOfFrames = p;
      bool torn = false;  // a frame that was never whole: the file ends here
      while (p + 8 <= src->size()) {
        ChunkHeader sub{};
        if (!src->Read(p, &sub)) return false;
        int frameStream = -1, indexStream = -1;
        if (!IsMoviChild(sub.id, streams, &frameStream, &indexStream)) break;
        // A chunk whose data is all there counts even when its pad byte is
        // missing; the repair writes the pad.
        const uint64_t dataEnd = p + 8 + uint64_t{sub.size};
        if (dataEnd > src->size()) break;
        if (frameStream >= 0 && HoldsZeroBlock(src, p + 8, dataEnd)) {
          torn = true;
          break;
        }
        if (frameStream >= 0) {
          seg.frames.push_back(AviFrame{frameStream, p, sub.size, false});
        } else if (indexStream >= 0) {
          AviStdIndexHeader ih{};
          if (sub.size < sizeof ih || !src->Read(p + 8, &ih)) break;
          seg.indexes.push_back(AviStdIndex{indexStream, p,
                                            Clamp32(8 + uint64_t{sub.size}),
                                            ih.entriesInUse});
        }
        p = std::min(Padded(dataEnd), src->size());
        seg.moviEnd = p;
        if (indexStream < 0) {
          seg.moviEndOfFrames = p;
          seg.indexes.clear();  // an index is the segment's last record
        }
      }
      seg.end = seg.moviEnd;
      if (torn) return true;
      pos = seg.moviEnd;
      continue;
    }
    if (chunkEnd > src->size()) break;
    if (ch.id == avi::kTagIdx1 && seg.movi != 0 && segments->size() == 1) {
      seg.idx1 = true;
    } else if (seg.movi != 0 && ch.id != avi::kTagJunk &&
               ch.id != avi::kTagList && PrintableTag(ch.id)) {
      seg.trailer.emplace_back(pos, 8 + uint64_t{ch.size});
    } else if (seg.movi != 0 ||
               (ch.id != avi::kTagJunk && ch.id != avi::kTagList)) {
      break;  // not of the layout
    }
    pos = std::min(Padded(chunkEnd), src->size());
    seg.end = pos;
  }
  return true;
}

RepairReport RepairAvi(File* file, Source* src, bool dryRun) {
  RepairReport report;
  report.outcome = RepairOutcome::kNotUnderstood;
  AviHeader header;
  uint64_t afterHdrl = 0;
  if (!ReadAviHeader(src, &header, &afterHdrl, &report.detail)) {
    return report;
  }
  std::vector<AviSegment> segments;
  if (!WalkAvi(src, header, afterHdrl, &segments)) {
    report.outcome = RepairOutcome::kFailed;
    report.detail = "cannot read the file";
    return report;
  }
  if (segments.front().movi == 0) {
    report.detail = "no frame list after the header";
    return report;
  }
  // Segments begun but holding no frame are dropped with their headers.
  while (segments.size() > 1 && segments.back().frames.empty()) {
    segments.pop_back();
  }
  const int streams = static_cast<int>(header.strh.size());
  bool odml = segments.size() > 1;
  for (const AviSegment& seg : segments) odml = odml || !seg.indexes.empty();

  AviSegment& last = segments.back();
  const size_t lastIndex = segments.size() - 1;
  // Whether the last segment was completed: its indexes (or idx1) cover
  // every frame it holds.
  std::vector<uint32_t> lastCounts(streams, 0);
  for (const AviFrame& f : last.frames) ++lastCounts[f.stream];
  bool lastComplete = lastIndex == 0 ? last.idx1 : true;
  if (odml) {
    for (int s = 0; s < streams; ++s) {
      if (lastCounts[s] == 0) continue;
      bool found = false;
      for (const AviStdIndex& ix : last.indexes) {
        found = found || (ix.stream == s && ix.entries == lastCounts[s]);
      }
      lastComplete = lastComplete && found;
    }
  }

  RepairPlan plan;
  uint64_t moviEnd = 0;  // of the last segment, after the repair
  if (lastComplete) {
    plan.cutAt = last.end;
    moviEnd = last.moviEnd;
  } else {
    // Everything after the last complete frame record is rebuilt: the
    // segment's indexes and whatever trailer chunks survived.
    plan.cutAt = last.moviEndOfFrames;
    if (plan.cutAt & 1) plan.tail.push_back(0);
    for (AviFrame& f : last.frames) {
      uint8_t head[16384];
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(f.size, sizeof head));
      if (!src->ReadAt(f.offset + 8, head, n)) {
        report.outcome = RepairOutcome::kFailed;
        report.detail = "cannot read a frame";
        return report;
      }
      f.key = IsKeyFrame(header.fourcc[f.stream], head, n);
    }
    last.indexes.clear();
    if (odml) {
      for (int s = 0; s < streams; ++s) {
        if (lastCounts[s] == 0) continue;
        const uint32_t dataSize =
            static_cast<uint32_t>(sizeof(AviStdIndexHeader) +
                                  lastCounts[s] * sizeof(AviStdIndexEntry));
        last.indexes.push_back(AviStdIndex{s, plan.cutAt + plan.tail.size(),
                                           8 + dataSize, lastCounts[s]});
        Append(&plan.tail, ChunkHeader{avi::StdIndexChunkId(s), dataSize});
        AviStdIndexHeader ih{};
        ih.longsPerEntry = 2;
        ih.indexType = avi::kIndexOfChunks;
        ih.entriesInUse = lastCounts[s];
        ih.chunkId = avi::VideoChunkId(s);
        ih.baseOffset = last.movi;
        Append(&plan.tail, ih);
        for (const AviFrame& f : last.frames) {
          if (f.stream != s) continue;
          Append(&plan.tail,
                 AviStdIndexEntry{
                     static_cast<uint32_t>(f.offset + 8 - last.movi),
                     f.size | (f.key ? 0 : avi::kStdIndexDeltaFrame)});
        }
      }
    }
    moviEnd = plan.cutAt + plan.tail.size();
    if (lastIndex == 0) {
      const uint32_t dataSize =
          static_cast<uint32_t>(last.frames.size() * sizeof(AviOldIndexEntry));
      Append(&plan.tail, ChunkHeader{avi::kTagIdx1, dataSize});
      const uint64_t base = last.movi + 8;
      for (const AviFrame& f : last.frames) {
        Append(&plan.tail, AviOldIndexEntry{
                               avi::VideoChunkId(f.stream),
                               f.key ? avi::kAviifKeyframe : 0u,
                               static_cast<uint32_t>(f.offset - base), f.size});
      }
    }
    for (const auto& [offset, size] : last.trailer) {
      std::vector<uint8_t> chunk(static_cast<size_t>(size));
      if (!src->ReadAt(offset, chunk.data(), chunk.size())) {
        report.outcome = RepairOutcome::kFailed;
        report.detail = "cannot read a trailer chunk";
        return report;
      }
      plan.tail.insert(plan.tail.end(), chunk.begin(), chunk.end());
      if (size & 1) plan.tail.push_back(0);
    }
  }
  const uint64_t fileEnd = plan.cutAt + plan.tail.size();

  // Sizes and counts, as the writer's last header patch sets them.
  std::vector<uint64_t> frames(streams, 0), firstFrames(streams, 0);
  std::vector<uint32_t> maxChunk(streams, 0);
  for (size_t i = 0; i < segments.size(); ++i) {
    for (const AviFrame& f : segments[i].frames) {
      ++frames[f.stream];
      if (i == 0) ++firstFrames[f.stream];
      maxChunk[f.stream] = std::max(maxChunk[f.stream], f.size);
    }
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    const AviSegment& seg = segments[i];
    const uint64_t segEnd =
        i + 1 < segments.size() ? segments[i + 1].riff : fileEnd;
    const uint64_t segMoviEnd = i + 1 < segments.size() ? seg.moviEnd : moviEnd;
    AddPatch32(&plan.patches, seg.riff + 4, Clamp32(segEnd - seg.riff - 8));
    AddPatch32(&plan.patches, seg.movi + 4, Clamp32(segMoviEnd - seg.movi - 8));
  }
  uint64_t total = 0, totalFirst = 0;
  uint32_t largest = 0;
  for (int s = 0; s < streams; ++s) {
    total = std::max(total, frames[s]);
    totalFirst = std::max(totalFirst, firstFrames[s]);
    largest = std::max(largest, maxChunk[s]);
    AddPatch32(&plan.patches,
               header.strh[s] + offsetof(AviStreamHeader, length),
               Clamp32(frames[s]));
    AddPatch32(&plan.patches,
               header.strh[s] + offsetof(AviStreamHeader, suggestedBufferSize),
               maxChunk[s]);
  }
  AddPatch32(&plan.patches, header.avih + offsetof(AviMainHeader, flags),
             header.mainFlags | avi::kAvifHasIndex);
  AddPatch32(&plan.patches, header.avih + offsetof(AviMainHeader, totalFrames),
             Clamp32(totalFirst));
  AddPatch32(&plan.patches,
             header.avih + offsetof(AviMainHeader, suggestedBufferSize),
             largest);
  if (odml) {
    if (header.odml == 0 ||
        std::count(header.indx.begin(), header.indx.end(), 0u) > 0) {
      report.detail =
          "an OpenDML file without room for its super index in the header";
      return report;
    }
    for (int s = 0; s < streams; ++s) {
      std::vector<uint8_t> entries;
      uint32_t used = 0;
      for (const AviSegment& seg : segments) {
        for (const AviStdIndex& ix : seg.indexes) {
          if (ix.stream != s || used == avi::kSuperIndexEntries) continue;
          Append(&entries,
                 AviSuperIndexEntry{ix.offset, ix.chunkSize, ix.entries});
          ++used;
        }
      }
      AddPatch32(&plan.patches, header.indx[s], avi::kTagIndx);
      AddPatch32(
          &plan.patches,
          header.indx[s] + 8 + offsetof(AviSuperIndexHeader, entriesInUse),
          used);
      if (!entries.empty()) {
        plan.patches.push_back(
            Patch{header.indx[s] + 8 + sizeof(AviSuperIndexHeader), entries});
      }
    }
    AddPatch32(&plan.patches, header.odml, avi::kTagList);
    AddPatch32(&plan.patches, header.odml + 12 + sizeof(ChunkHeader),
               Clamp32(total));
  }

  const uint64_t dropped =
      src->size() > plan.cutAt ? src->size() - plan.cutAt : 0;
  std::string what = std::to_string(total) + " frames in " +
                     std::to_string(segments.size()) + " segment" +
                     (segments.size() == 1 ? "" : "s");
  if (dropped > 0) {
    what += ", " + std::to_string(dropped) +
            " bytes after the last complete chunk dropped";
  }
  if (!lastComplete) what += ", index rebuilt";
  return Carry(file, src, plan, what, dryRun);
}

// ---------------------------------------------------------------- WAV

constexpr uint32_t kFormWave = FourCC('W', 'A', 'V', 'E');
constexpr uint32_t kTagFmt = FourCC('f', 'm', 't', ' ');
constexpr uint32_t kTagFact = FourCC('f', 'a', 'c', 't');
constexpr uint32_t kTagData = FourCC('d', 'a', 't', 'a');

RepairReport RepairWav(File* file, Source* src, bool dryRun) {
  RepairReport report;
  report.outcome = RepairOutcome::kNotUnderstood;
  WaveFormat format{};
  uint64_t fact = 0, data = 0;
  bool haveFormat = false;
  for (uint64_t p = 12; p + 8 <= src->size();) {
    ChunkHeader ch{};
    if (!src->Read(p, &ch)) break;
    if (ch.id == kTagData) {
      data = p;
      break;  // the writer's last chunk; its size may be a placeholder
    }
    if (p + 8 + uint64_t{ch.size} > src->size()) break;
    if (ch.id == kTagFmt && ch.size >= 16) {
      const size_t n = std::min<size_t>(ch.size, sizeof format);
      haveFormat = src->ReadAt(p + 8, &format, n);
      if (n < 18) format.extraSize = 0;
    } else if (ch.id == kTagFact && ch.size >= 4) {
      fact = p;
    }
    p += 8 + Padded(ch.size);
  }
  if (!haveFormat || data == 0) {
    report.detail = "no format and data chunk";
    return report;
  }
  ChunkHeader dataHeader{};
  src->Read(data, &dataHeader);
  const uint64_t available = src->size() - data - 8;
  // Audio bytes are kept to the last one: the writer's own count takes a
  // block cut short into account.
  const uint64_t length = dataHeader.size != 0 && dataHeader.size <= available
                              ? dataHeader.size
                              : std::min<uint64_t>(available, 0xFFFFFFFEu);
  RepairPlan plan;
  plan.cutAt = data + 8 + length;
  if (length & 1) plan.tail.push_back(0);
  AddPatch32(&plan.patches, 4, Clamp32(plan.cutAt + plan.tail.size() - 8));
  AddPatch32(&plan.patches, data + 4, Clamp32(length));
  // The sample count, as the writer's own close records it.
  if (fact != 0) {
    AddPatch32(&plan.patches, fact + 8, WaveSampleCount(format, length));
  }
  std::string what = std::to_string(length) + " bytes of audio";
  if (src->size() > plan.cutAt + plan.tail.size()) {
    what += ", " + std::to_string(src->size() - plan.cutAt) +
            " bytes after the audio dropped";
  }
  return Carry(file, src, plan, what, dryRun);
}

}  // namespace

RepairReport RepairRecording(const std::string& path, bool dryRun) {
  RepairReport report;
  std::unique_ptr<File> file;
  Status s = GetPlatform()->NewFile(
      path, dryRun ? OpenMode::kRead : OpenMode::kReadWrite, &file);
  if (!s.ok()) {
    report.outcome = RepairOutcome::kFailed;
    report.detail = "cannot open it: " + s.ToString();
    return report;
  }
  uint64_t size = 0;
  ListHeader riff{};
  if (!file->GetLength(&size).ok()) {
    report.detail = "cannot read its length";
    return report;
  }
  Source src(file.get(), size);
  if (!src.Read(0, &riff) || riff.id != avi::kTagRiff) {
    report.outcome = RepairOutcome::kNotUnderstood;
    report.detail = "not a RIFF file";
    return report;
  }
  if (riff.type == avi::kFormAvi) return RepairAvi(file.get(), &src, dryRun);
  if (riff.type == kFormWave) return RepairWav(file.get(), &src, dryRun);
  report.outcome = RepairOutcome::kNotUnderstood;
  report.detail = "neither an AVI nor a WAV file";
  return report;
}

}  // namespace kez::ctl
