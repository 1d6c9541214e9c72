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

// The commands of a run that goes well, by the order of the bootloader's protocol: the erase,
// each whole page of the image written, every word of the image read back, and the leave.
inline QList<QByteArray> WholeRun(const QByteArray &image, int pageSize) {
    QList<QByteArray> commands{Command('e')};
    for (int start = 0; start + pageSize <= image.size(); start += pageSize) {
        commands << Command('A', {0, 0});
        for (int at = start; at < start + pageSize; at += 2)
            commands << Command('c', {image[at]}) << Command('C', {image[at + 1]});
        const int address = start / 2;
        commands << Command('A', {address >> 8, address}) << Command('m');
    }
    commands << Command('A', {0, 0});
    commands.append(QList<QByteArray>(image.size() / 2, Command('R')));
    commands << Command('y');
    return commands;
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
