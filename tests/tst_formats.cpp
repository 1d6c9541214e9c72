// The files the command line and the station read as the AVR tool chain writes them: the ELF
// reader's own rows, and the whole load against avr-objcopy (Debian's binutils-avr) over the
// fixtures and over files made from fixed seeds: for each, both give the same image, or both
// refuse it, or the loader refuses it on purpose (a cut file, files joined, another machine's
// program ...), or it reads past blanks that avr-objcopy trips on and then gives the image that
// avr-objcopy gives of the file without them.

#include "engine/elffile.h"
#include "engine/hexfile.h"
#include "fixture.h"
#include "wording/filewords.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>

namespace {

// Section flags: SHF_ALLOC, SHF_WRITE, SHF_EXECINSTR.
constexpr uint32_t Alloc = 2;
constexpr uint32_t Write = 1;
constexpr uint32_t Exec = 4;

// A section of an AVR program and its segment: one each, as avr-ld links them.
struct TSection {
    QByteArray Name;
    uint32_t Address = 0; // where it runs (sh_addr, p_vaddr)
    uint32_t Load = 0;    // where it is loaded (p_paddr)
    QByteArray Bytes{};   // its contents; none: it only takes room (NOBITS), Room bytes
    uint32_t Room = 0;
    uint32_t Flags = Alloc | Write;
};

// An ELF file to write, and the header fields that rows change.
struct TElfModel {
    QList<TSection> Sections;
    uint8_t Class = 1;
    uint8_t Data = 1;
    uint8_t Version = 1;
    uint16_t Type = 2;
    uint16_t Machine = 83;
    uint16_t HeaderSize = 32; // of a program header
    bool ProgramHeaders = true;
};

void Put(QByteArray &bytes, qsizetype at, uint32_t value, int size) {
    for (int k = 0; k < size; ++k)
        bytes[at + k] = char(value >> (8 * k));
}

QByteArray Fields(std::initializer_list<std::pair<uint32_t, int>> fields) {
    QByteArray bytes;
    for (const auto &[value, size] : fields) {
        bytes.append(size, '\0');
        Put(bytes, bytes.size() - size, value, size);
    }
    return bytes;
}

// The file as avr-ld lays it out, but with the bytes of the sections last: a file cut anywhere
// then loses some of them. A segment per section, section headers and their names.
QByteArray ElfBytes(const TElfModel &model) {
    const auto count = uint32_t(model.Sections.size());
    const uint32_t programHeaders = 52;
    const uint32_t sectionHeaders = programHeaders + count * 32;
    QByteArray names("\0", 1);
    QList<uint32_t> nameAt;
    for (const TSection &section : model.Sections) {
        nameAt << uint32_t(names.size());
        names += section.Name + '\0';
    }
    const auto shstrtab = uint32_t(names.size());
    names += QByteArray(".shstrtab\0", 10);
    const uint32_t namesAt = sectionHeaders + (count + 2) * 40;
    uint32_t at = namesAt + uint32_t(names.size());
    QByteArray phdrs;
    QByteArray shdrs(40, '\0');
    QByteArray contents;
    for (qsizetype i = 0; i < model.Sections.size(); ++i) {
        const TSection &s = model.Sections[i];
        const auto size = uint32_t(s.Bytes.size());
        const uint32_t room = s.Bytes.isEmpty() ? s.Room : size;
        phdrs += Fields({{1, 4},
                         {at, 4},
                         {s.Address, 4},
                         {s.Load, 4},
                         {size, 4},
                         {room, 4},
                         {(s.Flags & Exec) != 0 ? 5u : 6u, 4},
                         {1, 4}});
        shdrs += Fields({{nameAt[i], 4},
                         {s.Bytes.isEmpty() ? 8u : 1u, 4},
                         {s.Flags, 4},
                         {s.Address, 4},
                         {at, 4},
                         {room, 4},
                         {0, 4},
                         {0, 4},
                         {1, 4},
                         {0, 4}});
        contents += s.Bytes;
        at += size;
    }
    shdrs += Fields({{shstrtab, 4},
                     {3, 4},
                     {0, 4},
                     {0, 4},
                     {namesAt, 4},
                     {uint32_t(names.size()), 4},
                     {0, 4},
                     {0, 4},
                     {1, 4},
                     {0, 4}});
    QByteArray header("\x7F"
                      "ELF");
    header += char(model.Class);
    header += char(model.Data);
    header += char(model.Version);
    header.append(9, '\0');
    const uint32_t phnum = model.ProgramHeaders ? count : 0;
    header += Fields({{model.Type, 2},
                      {model.Machine, 2},
                      {1, 4},
                      {0, 4},
                      {phnum > 0 ? programHeaders : 0, 4},
                      {sectionHeaders, 4},
                      {0, 4},
                      {52, 2},
                      {model.HeaderSize, 2},
                      {phnum, 2},
                      {40, 2},
                      {count + 2, 2},
                      {count + 1, 2}});
    return header + phdrs + shdrs + names + contents;
}

QByteArray RandomBytes(QRandomGenerator &random, int size) {
    QByteArray bytes(size, '\0');
    for (char &byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

// A program as avr-gcc links one: .text from 0, .data's load image after it, .bss, and at times
// a second stretch of flash, EEPROM data, fuses, lock bits, a signature.
TElfModel RandomElf(QRandomGenerator &random) {
    TElfModel model;
    const QByteArray text = RandomBytes(random, 2 * random.bounded(1, 300));
    model.Sections << TSection{".text", 0, 0, text, 0, Alloc | Exec};
    uint32_t flashEnd = uint32_t(text.size());
    if (const int size = random.bounded(-10, 40); size > 0) {
        model.Sections << TSection{".data", 0x800060, flashEnd, RandomBytes(random, size)};
        flashEnd += uint32_t(size);
    }
    if (const int room = random.bounded(-10, 30); room > 0)
        model.Sections << TSection{".bss", 0x800100, 0x800100, {}, uint32_t(room)};
    if (random.bounded(4) == 0) {
        const uint32_t at = (flashEnd + 2 + uint32_t(random.bounded(0x3000))) & ~1u;
        model.Sections << TSection{
            ".boot", at, at, RandomBytes(random, 2 * random.bounded(1, 40)), 0, Alloc | Exec};
    }
    const auto other = [&](const char *name, uint32_t at, int most) {
        if (const int size = random.bounded(-most, most + 1); size > 0)
            model.Sections << TSection{name, at, at, RandomBytes(random, size)};
    };
    other(".eeprom", 0x810000, 40);
    other(".fuse", 0x820000, 3);
    other(".lock", 0x830000, 1);
    other(".signature", 0x840000, 3);
    return model;
}

TSection *SectionNamed(TElfModel &model, const char *name) {
    for (TSection &section : model.Sections)
        if (section.Name == name)
            return &section;
    return nullptr;
}

// What a seed does to a program: nothing, most often, or one of the things that make the loader
// refuse it.
QByteArray MutatedElf(quint32 seed) {
    QRandomGenerator random(seed);
    TElfModel model = RandomElf(random);
    TSection *data = SectionNamed(model, ".data");
    switch (random.bounded(20)) {
    case 0:
        model.Machine = std::array<uint16_t, 5>{0, 3, 40, 62, 0x1057}[random.bounded(5)];
        break;
    case 1:
        model.Class = uint8_t(random.bounded(3) == 0 ? 0 : 2);
        break;
    case 2:
        model.Data = uint8_t(random.bounded(3) == 0 ? 0 : 2);
        break;
    case 3:
        model.Version = 0;
        break;
    case 4:
        model.Type = std::array<uint16_t, 3>{1, 3, 4}[random.bounded(3)];
        break;
    case 5:
        model.ProgramHeaders = false;
        break;
    case 6:
        model.HeaderSize = 40;
        break;
    case 7: {
        const QByteArray bytes = ElfBytes(model);
        return bytes.left(random.bounded(int(bytes.size())));
    }
    case 8:
        // .data's load image over .text's, or in the RAM's addresses.
        if (data != nullptr)
            data->Load =
                random.bounded(2) == 0 ? uint32_t(random.bounded(int(data->Load))) : 0x800100;
        break;
    case 9:
        // EEPROM data that runs past its memory's end.
        model.Sections << TSection{".eeprom", 0x81FFF0, 0x81FFF0, RandomBytes(random, 40)};
        break;
    default:
        break;
    }
    return ElfBytes(model);
}

// A valid Intel HEX file's lines (without their breaks): data records in rising addresses that
// never overlap, with extended segment and zero linear addresses, start addresses, and the end
// record last.
QList<QByteArray> RandomHexLines(QRandomGenerator &random) {
    QList<QByteArray> lines;
    int next = random.bounded(0x200);
    int base = 0;
    const bool lower = random.bounded(5) == 0;
    const auto add = [&](int address, int type, const QByteArray &bytes) {
        const QByteArray line = HexRecord(address, type, bytes).chopped(2);
        lines << (lower ? line.toLower() : line);
    };
    for (int n = random.bounded(1, 25); n > 0; --n) {
        const int size = random.bounded(1, 33);
        if (next - base + size > 0x10000 || random.bounded(8) == 0) {
            base = next & ~0xF;
            add(0, 2, Fields({{uint32_t(base >> 12), 1}, {uint32_t(base >> 4) & 0xFF, 1}}));
        }
        if (random.bounded(10) == 0)
            add(0, 4, QByteArray(2, '\0'));
        if (random.bounded(12) == 0)
            add(0, random.bounded(2) == 0 ? 3 : 5, RandomBytes(random, 4));
        add(next - base, 0, RandomBytes(random, size));
        next += size + (random.bounded(6) == 0 ? random.bounded(0x3000) : random.bounded(40));
    }
    add(0, 1, {});
    return lines;
}

// What a seed does to a HEX file: up to three changes of a character, a line or what follows the
// end, of the kinds that files meet (an edit, a cut, files joined, an editor's blanks, DOS's end
// of file), or records of any type and length.
QByteArray MutatedHex(quint32 seed) {
    QRandomGenerator random(seed);
    QList<QByteArray> lines = RandomHexLines(random);
    const QByteArray characters(":0123456789ABCDEFabcdefG \t\r\n\x1A\0", 31);
    const auto anyLine = [&] { return int(random.bounded(int(lines.size()))); };
    const auto anyCharacter = [&] { return characters[random.bounded(int(characters.size()))]; };
    for (int n = random.bounded(4); n > 0; --n) {
        QByteArray &line = lines[anyLine()];
        const int at = random.bounded(int(line.size()) + 1);
        switch (random.bounded(11)) {
        case 0:
            if (at < line.size())
                line[at] = anyCharacter();
            break;
        case 1:
            line.remove(at, 1);
            break;
        case 2:
            line.insert(at, anyCharacter());
            break;
        case 3:
            lines.removeAt(anyLine());
            break;
        case 4:
            // Only lines that place nothing: objcopy's gap fill overwrites a record that lies
            // within another.
            if (const QByteArray copied = lines[anyLine()]; copied.mid(7, 2) != "00")
                lines.insert(anyLine(), copied);
            break;
        case 5:
            line += std::array<const char *, 4>{" x", ":", "0", ";"}[random.bounded(4)];
            break;
        case 6: {
            const int type = random.bounded(8) == 0 ? random.bounded(256) : random.bounded(1, 6);
            lines.insert(anyLine(),
                         HexRecord(0, type, RandomBytes(random, random.bounded(5))).chopped(2));
            break;
        }
        case 7:
            lines << std::array<QByteArray, 6>{"",
                                               " \t",
                                               "\x1A",
                                               QByteArray(1, '\0'),
                                               HexRecord(0x20, 0, "\x12").chopped(2),
                                               ":00000001FF"}[random.bounded(6)];
            break;
        case 8:
            line += std::array<const char *, 3>{" ", "\t", " \v\f"}[random.bounded(3)];
            break;
        case 9:
            lines.insert(anyLine(), random.bounded(2) == 0 ? QByteArray() : QByteArray("  "));
            break;
        default: {
            QByteArray text = lines.join('\n');
            return text.left(random.bounded(int(text.size()) + 1));
        }
        }
    }
    return lines.join(random.bounded(2) == 0 ? "\r\n" : "\n") + "\r\n";
}

// The image avr-objcopy makes of a file, from address 0 on; none when it refuses the file or
// makes no image of it (no sections left: no data).
std::optional<QByteArray> Objcopy(const QString &file, bool elf, qsizetype lowest,
                                  const QString &binary) {
    QFile::remove(binary);
    QStringList arguments{"-O", "binary", "--gap-fill", "0xFF"};
    arguments << (elf ? QStringList{"-I", "elf32-avr", "-R", ".eeprom", "-R", ".fuse", "-R",
                                    ".lock", "-R", ".signature"}
                      : QStringList{"-I", "ihex"});
    QProcess process;
    process.start(QStringLiteral("avr-objcopy"), arguments << file << binary);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return std::nullopt;
    QFile converted(binary);
    if (!converted.open(QIODevice::ReadOnly) || converted.size() == 0)
        return std::nullopt;
    return QByteArray(lowest, '\xFF') + converted.readAll();
}

// The file without what avr-objcopy trips on and the loader reads past: blank lines (first lines
// too), blanks after a record, and what follows DOS's end of file.
QByteArray WithoutBlanks(const QByteArray &text) {
    QByteArray kept;
    const qsizetype dosEnd = text.indexOf('\x1A');
    for (QByteArray line : text.left(dosEnd < 0 ? text.size() : dosEnd).split('\n')) {
        while (!line.isEmpty() && QByteArray(" \t\v\f\r").contains(line.back()))
            line.chop(1);
        if (!line.isEmpty())
            kept += line + '\n';
    }
    return kept;
}

// What the loader refuses on purpose where avr-objcopy makes an image: a file without its end
// record (cut?), anything after the end record, a second record on a line, data above 64 KiB;
// an ELF file for another machine, not linked, without program headers, or whose segments
// overlap or lie in no memory.
bool RefusedOnPurpose(const THexFault &fault, const QByteArray &text) {
    switch (fault.Problem) {
    case THexProblem::NoEndRecord:
    case THexProblem::Above64K:
        return true;
    case THexProblem::ElfRefused:
        return QList<TElfProblem>{TElfProblem::NotAvr,           TElfProblem::NotProgram,
                                  TElfProblem::NoProgramHeaders, TElfProblem::BadHeaderSize,
                                  TElfProblem::Overlap,          TElfProblem::OutOfRange}
            .contains(fault.Elf.Problem);
    default:
        break;
    }
    if (fault.EndLine != 0 && fault.Line > fault.EndLine)
        return true;
    // avr-objcopy stops reading at the end record: what follows on its line is never read.
    const QByteArray line = text.split('\n').value(fault.Line - 1);
    return fault.Problem == THexProblem::TrailingJunk &&
           (fault.Junk == ':' || line.mid(7, 2) == "01");
}

bool Written(const QString &fileName, const QByteArray &content) {
    QFile file(fileName);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

void PadToPageOf64(QByteArray &image) {
    image.append((64 - image.size() % 64) % 64, '\xFF');
}

// How a file came out: the counts the test reports.
enum TAgreement { SameImage, BothRefused, RefusedByUs, BlanksReadPast, Outcomes };

} // namespace

class TFormatsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void readsElf_data();
    void readsElf();
    void agreesWithObjcopy_data();
    void agreesWithObjcopy();

private:
    QTemporaryDir FFiles;
    std::map<QString, std::array<int, Outcomes>> FCounts;
    int FTableRows = 0; // the rows of agreesWithObjcopy's table
    int FRows = 0;      // those of them that ran
};

void TFormatsTest::initTestCase() {
    QVERIFY(FFiles.isValid());
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("avr-objcopy")).isEmpty(),
             "avr-objcopy is not installed (binutils-avr); ./test.sh installs it");
}

void TFormatsTest::cleanupTestCase() {
    static const std::array<const char *, Outcomes> Names{
        "the same image", "refused by both", "refused by bellorin alone, on purpose",
        "blanks read past, then avr-objcopy's image"};
    for (const auto &[format, counts] : FCounts) {
        QStringList parts;
        for (size_t outcome = 0; outcome < Outcomes; ++outcome)
            parts
                << QStringLiteral("%1 %2").arg(counts[outcome]).arg(QLatin1String(Names[outcome]));
        qInfo("%s: %s", qPrintable(format), qPrintable(parts.join(QStringLiteral(", "))));
    }
    // The seeds reach every outcome (ELF files have no blanks), unless only some rows ran.
    if (FRows < FTableRows)
        return;
    for (const auto &[format, counts] : FCounts)
        for (size_t outcome = 0; outcome < Outcomes; ++outcome)
            QVERIFY2(counts[outcome] > 0 || (format == u"ELF" && outcome == BlanksReadPast),
                     qPrintable(format + QStringLiteral(": none ") + Names[outcome]));
}

namespace {

// A program of three flash bytes' kinds and each other memory, for the reader's rows.
TElfModel SmallProgram() {
    TElfModel model;
    model.Sections = {
        {".text", 0, 0, QByteArray(16, '\x0C'), 0, Alloc | Exec},
        {".data", 0x800060, 16, "\x81\x42\x24\x18"},
        {".bss", 0x800064, 0x800064, {}, 2},
        {".eeprom", 0x810000, 0x810000, "\x01\x02\x03"},
        {".fuse", 0x820000, 0x820000, "\xE1\x99"},
        {".lock", 0x830000, 0x830000, "\xFC"},
        {".signature", 0x840000, 0x840000, "\x03\x94\x1E"},
    };
    return model;
}

// A segment as a row writes it: its program header, memory, load address, and its bytes.
QString Described(const TElfSegment &segment, const QByteArray &file) {
    static const std::array<const char *, 5> Memories{"flash", "EEPROM", "fuse", "lock",
                                                      "signature"};
    return QStringLiteral("%1 %2 0x%3 %4")
        .arg(segment.Index)
        .arg(QLatin1String(Memories[size_t(segment.Memory)]))
        .arg(segment.Address, 0, 16)
        .arg(QString::fromLatin1(file.mid(segment.Offset, segment.Size).toHex()));
}

QString Described(const TElfFault &fault) {
    return QStringLiteral("problem %1, value %2, needed %3 of %4, segment %5 (other %6), 0x%7 to "
                          "0x%8")
        .arg(int(fault.Problem))
        .arg(fault.Value)
        .arg(fault.Needed)
        .arg(fault.Size)
        .arg(fault.Segment)
        .arg(fault.Other)
        .arg(fault.Start, 0, 16)
        .arg(fault.End, 0, 16);
}

} // namespace

void TFormatsTest::readsElf_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<TElfFault>("fault");
    QTest::addColumn<QStringList>("segments");
    const auto changed = [](const std::function<void(TElfModel &)> &change) {
        TElfModel model = SmallProgram();
        change(model);
        return ElfBytes(model);
    };
    const QByteArray program = ElfBytes(SmallProgram());
    const auto size = uint64_t(program.size());
    // .bss takes room and loads nothing: no segment of it.
    const QStringList all{"0 flash 0x0 0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c",
                          "1 flash 0x10 81422418",
                          "3 EEPROM 0x810000 010203",
                          "4 fuse 0x820000 e199",
                          "5 lock 0x830000 fc",
                          "6 signature 0x840000 03941e"};
    const auto refused = [](const char *name, const QByteArray &file, const TElfFault &fault) {
        QTest::newRow(name) << file << fault << QStringList();
    };
    QTest::newRow("a program") << program << TElfFault{} << all;
    QTest::newRow("the AVR's machine number of old")
        << changed([](TElfModel &m) { m.Machine = 0x1057; }) << TElfFault{} << all;
    refused("another machine", changed([](TElfModel &m) { m.Machine = 62; }),
            {.Problem = TElfProblem::NotAvr, .Value = 62});
    refused("64-bit", changed([](TElfModel &m) { m.Class = 2; }),
            {.Problem = TElfProblem::Class64});
    // Named for what it is before the header is found too short for 32 bits.
    refused("64-bit, cut short", changed([](TElfModel &m) { m.Class = 2; }).left(20),
            {.Problem = TElfProblem::Class64});
    refused("big-endian", changed([](TElfModel &m) { m.Data = 2; }),
            {.Problem = TElfProblem::BigEndian});
    refused("no class", changed([](TElfModel &m) { m.Class = 0; }),
            {.Problem = TElfProblem::BadIdent});
    refused("no byte order", changed([](TElfModel &m) { m.Data = 0; }),
            {.Problem = TElfProblem::BadIdent});
    refused("no version", changed([](TElfModel &m) { m.Version = 0; }),
            {.Problem = TElfProblem::BadIdent});
    refused("not ELF at all", QByteArray(":00000001FF\r\n"), {.Problem = TElfProblem::BadIdent});
    refused("an object file", changed([](TElfModel &m) { m.Type = 1; }),
            {.Problem = TElfProblem::NotProgram, .Value = 1});
    refused("a shared object", changed([](TElfModel &m) { m.Type = 3; }),
            {.Problem = TElfProblem::NotProgram, .Value = 3});
    refused("no program headers", changed([](TElfModel &m) { m.ProgramHeaders = false; }),
            {.Problem = TElfProblem::NoProgramHeaders});
    refused("program headers of another size", changed([](TElfModel &m) { m.HeaderSize = 40; }),
            {.Problem = TElfProblem::BadHeaderSize, .Value = 40});
    refused("cut in the identification", program.left(6),
            {.Problem = TElfProblem::CutHeader, .Needed = 52, .Size = 6});
    refused("cut in the header", program.left(51),
            {.Problem = TElfProblem::CutHeader, .Needed = 52, .Size = 51});
    refused("cut in the program headers", program.left(100),
            {.Problem = TElfProblem::CutProgramHeaders, .Needed = 52 + 7 * 32, .Size = 100});
    refused("cut in the last segment", program.chopped(1),
            {.Problem = TElfProblem::CutSegment, .Needed = size, .Size = size - 1, .Segment = 6});
    refused(".data loaded in the RAM's addresses",
            changed([](TElfModel &m) { m.Sections[1].Load = 0x800100; }),
            {.Problem = TElfProblem::OutOfRange, .Segment = 1, .Start = 0x800100, .End = 0x800103});
    refused("EEPROM data past the EEPROM's end",
            changed([](TElfModel &m) { m.Sections[3].Load = 0x81FFFE; }),
            {.Problem = TElfProblem::OutOfRange, .Segment = 3, .Start = 0x81FFFE, .End = 0x820000});
    refused(
        "a segment past 4 GiB", changed([](TElfModel &m) { m.Sections[1].Load = 0xFFFFFFFE; }),
        {.Problem = TElfProblem::OutOfRange, .Segment = 1, .Start = 0xFFFFFFFE, .End = 0xFFFFFFFF});
    refused(".data's load image over .text's",
            changed([](TElfModel &m) { m.Sections[1].Load = 8; }),
            {.Problem = TElfProblem::Overlap, .Segment = 1, .Other = 0, .Start = 8, .End = 11});
    refused("two segments at one address, the later one first",
            changed([](TElfModel &m) { m.Sections[0].Load = 18; }),
            {.Problem = TElfProblem::Overlap, .Segment = 1, .Other = 0, .Start = 18, .End = 19});
}

// The reader takes exactly what the program headers say is loaded, with its bytes; any header
// or segment it cannot take whole is refused with what is wrong and where.
void TFormatsTest::readsElf() {
    QFETCH(QByteArray, file);
    QFETCH(TElfFault, fault);
    QFETCH(QStringList, segments);
    const TElfFile read = ReadElfFile(
        std::span(reinterpret_cast<const uint8_t *>(file.constData()), size_t(file.size())));
    QCOMPARE(Described(read.Fault), Described(fault));
    QStringList found;
    for (const TElfSegment &segment : read.Segments)
        found << Described(segment, file);
    QCOMPARE(found, segments);
}

void TFormatsTest::agreesWithObjcopy_data() {
    QTest::addColumn<QByteArray>("content");
    FTableRows = 0;
    const auto row = [this](const QString &name, const QByteArray &content) {
        QTest::newRow(qPrintable(name)) << content;
        ++FTableRows;
    };
    const QDir data(QStringLiteral(TEST_DATA_DIR));
    for (const QString &name :
         data.entryList({"*.hex", "*.elf", "*.bin"}, QDir::Files, QDir::Name)) {
        QFile file(data.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        row(name, file.readAll());
    }
    for (quint32 seed = 1; seed <= 300; ++seed)
        row(QStringLiteral("Intel HEX, seed %1").arg(seed), MutatedHex(seed));
    for (quint32 seed = 1; seed <= 200; ++seed)
        row(QStringLiteral("ELF, seed %1").arg(seed), MutatedElf(seed));
}

void TFormatsTest::agreesWithObjcopy() {
    QFETCH(QByteArray, content);
    const bool elf = content.startsWith("\x7F"
                                        "ELF");
    const QString file = FFiles.filePath(QStringLiteral("file"));
    const QString binary = FFiles.filePath(QStringLiteral("file.bin"));
    QVERIFY(Written(file, content));
    TFirmware firmware{{}, false, 64};
    const THexLoad load = LoadFirmwareBytes(
        std::span(reinterpret_cast<const uint8_t *>(content.constData()), size_t(content.size())),
        firmware);
    // The command line refuses a file without data too.
    const bool loaded = load.Completed() && load.DataBytes > 0;
    const auto lowest =
        qsizetype(std::find(load.Placed.begin(), load.Placed.end(), true) - load.Placed.begin());
    std::optional<QByteArray> converted = Objcopy(file, elf, loaded ? lowest : 0, binary);
    TAgreement outcome = loaded ? SameImage : BothRefused;
    if (!loaded && converted) {
        QVERIFY2(load.Fault && RefusedOnPurpose(*load.Fault, content),
                 load.Fault ? FileProblem(*load.Fault, "file").c_str() : "no data");
        outcome = RefusedByUs;
    } else if (loaded && !converted) {
        QVERIFY2(!elf, "avr-objcopy refuses an ELF file that bellorin loads");
        QVERIFY(Written(file, WithoutBlanks(content)));
        converted = Objcopy(file, elf, lowest, binary);
        QVERIFY2(converted, "avr-objcopy refuses a file that bellorin loads, also without its "
                            "blanks");
        outcome = BlanksReadPast;
    }
    if (loaded) {
        QByteArray expected = *converted;
        PadToPageOf64(expected);
        const QByteArray image(reinterpret_cast<const char *>(firmware.FImage.data()),
                               qsizetype(firmware.FImage.size()));
        QCOMPARE(image.size(), expected.size());
        // On a difference, name its first address rather than print the image.
        QCOMPARE(std::mismatch(image.begin(), image.end(), expected.begin()).first - image.begin(),
                 image.size());
    }
    ++FCounts[elf ? QStringLiteral("ELF") : QStringLiteral("Intel HEX")][outcome];
    ++FRows;
}

QTEST_MAIN(TFormatsTest)
#include "tst_formats.moc"
