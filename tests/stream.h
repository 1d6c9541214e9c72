#pragma once
// The commands of a programming run as the kit simulator logs them: what a run that goes well
// sends, and where a run that stops early ends.

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <initializer_list>

// One command: its letter and its argument bytes.
inline QByteArray Command(char letter, std::initializer_list<int> arguments = {}) {
    QByteArray command(1, letter);
    for (const int argument : arguments)
        command += char(argument);
    return command;
}

// "A" with the word address of a byte address.
inline QByteArray Address(int byteAddress) {
    const int word = byteAddress / 2;
    return Command('A', {word >> 8, word});
}

// The page at start written a command a byte: into the page buffer from its start, then "m".
inline QList<QByteArray> PageByBytes(const QByteArray &image, int start, int pageSize) {
    QList<QByteArray> commands{Address(0)};
    for (int at = start; at < start + pageSize; at += 2)
        commands << Command('c', {image[at]}) << Command('C', {image[at + 1]});
    return commands << Address(start) << Command('m');
}

// The commands of the window's run that goes well, by the order of the bootloader's protocol: the
// erase, each whole page of the image written, every word of the image read back, and the leave.
inline QList<QByteArray> WholeRun(const QByteArray &image, int pageSize) {
    QList<QByteArray> commands{Command('e')};
    for (int start = 0; start + pageSize <= image.size(); start += pageSize)
        commands << PageByBytes(image, start, pageSize);
    commands << Address(0);
    commands.append(QList<QByteArray>(image.size() / 2, Command('R')));
    commands << Command('y');
    return commands;
}

// A block command of size bytes ("B" then its data, or "g").
inline QByteArray Block(char letter, int size) {
    return Command(letter, {size >> 8, size, 'F'});
}

// The commands that write the given pages (ascending) of an image of whole pages: a command a
// byte as the window does, or in blocks of blockSize, an address only where a block does not
// follow the one before.
inline QList<QByteArray> PlannedWrites(const QByteArray &image, int pageSize,
                                       const QList<int> &pages, int blockSize) {
    QList<QByteArray> commands;
    for (int i = 0; i < pages.size(); ++i) {
        const int start = pages[i] * pageSize;
        if (blockSize == 0) {
            commands << PageByBytes(image, start, pageSize);
            continue;
        }
        if (i == 0 || pages[i - 1] + 1 != pages[i])
            commands << Address(start);
        for (int at = start; at < start + pageSize; at += blockSize) {
            const int size = std::min(blockSize, start + pageSize - at);
            commands << Block('B', size) + image.mid(at, size);
        }
    }
    return commands;
}

// The commands that read the given pages back, by words or blocks, an address at the start of
// each stretch of neighbouring pages.
inline QList<QByteArray> PlannedReads(int pageSize, const QList<int> &pages, int blockSize) {
    QList<QByteArray> commands;
    const int step = blockSize > 0 ? blockSize : 2;
    for (int i = 0; i < pages.size(); ++i) {
        const int start = pages[i] * pageSize;
        if (i == 0 || pages[i - 1] + 1 != pages[i])
            commands << Address(start);
        for (int at = start; at < start + pageSize; at += step)
            commands << (blockSize > 0 ? Block('g', std::min(step, start + pageSize - at))
                                       : Command('R'));
    }
    return commands;
}

// AVR109's session before the work, as the command line holds it: the device codes asked for,
// the first one selected, programming mode entered.
inline QList<QByteArray> SessionStart(int deviceCode) {
    return {Command('t'), Command('T', {deviceCode}), Command('P')};
}

// The erase, and the first page read back to see that it took.
inline QList<QByteArray> CheckedErase(int pageSize, int blockSize) {
    return QList<QByteArray>{Command('e')} + PlannedReads(pageSize, {0}, blockSize);
}

// A command-line run that goes well over the given pages: the erase (checked), the writes, the
// reads, the leave. An AVR109 bootloader (one that offers blocks, whose device code is given)
// works in its session and is left with "L" and "E"; the kit's own with "y".
inline QList<QByteArray> PlannedRun(const QByteArray &image, int pageSize, const QList<int> &pages,
                                    int blockSize, int deviceCode = 0) {
    const QList<QByteArray> start = blockSize > 0 ? SessionStart(deviceCode) : QList<QByteArray>();
    const QList<QByteArray> leave =
        blockSize > 0 ? QList<QByteArray>{Command('L'), Command('E')} : QList<QByteArray>{"y"};
    return start + CheckedErase(pageSize, blockSize) +
           PlannedWrites(image, pageSize, pages, blockSize) +
           PlannedReads(pageSize, pages, blockSize) + leave;
}

// The commands up to and with the nth one that starts with letter (0: any letter); none when
// there is no nth.
inline QList<QByteArray> Through(const QList<QByteArray> &commands, char letter, int nth) {
    for (int i = 0, seen = 0; i < commands.size(); ++i)
        if ((letter == 0 || commands[i][0] == letter) && ++seen == nth)
            return commands.mid(0, i + 1);
    return {};
}

inline int CountOf(const QList<QByteArray> &commands, char letter) {
    return int(std::count_if(commands.begin(), commands.end(),
                             [letter](const QByteArray &command) { return command[0] == letter; }));
}
