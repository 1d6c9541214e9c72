#include "cli/avrdude.h"

#include "cli/terminal.h"

#include <QRegularExpression>

std::optional<TChipType> ChipNamed(const QString &value) {
    for (const TChipType &chip : ChipTypes) {
        const QString name = QString::fromLatin1(chip.Name).toLower(); // "mega16"
        const QString digits = name.mid(4);
        for (const QString &alias :
             {name, QStringLiteral("at") + name, QStringLiteral("m") + digits})
            if (value.compare(alias, Qt::CaseInsensitive) == 0)
                return chip;
    }
    return std::nullopt;
}

namespace {

// What avrdude's -U memory:operation:file[:format] asks for, in our options; `notes` gets what
// we do not do. avrdude also takes a file name alone, to write the flash.
QStringList AvrdudeMemoryOperation(const QString &value, QStringList &notes) {
    static const QRegularExpression operation(QStringLiteral("^(\\w+):([rwv]):(.+?)(:[a-z])?$"));
    const QRegularExpressionMatch match = operation.match(value);
    if (!match.hasMatch())
        return {ShellWord(value)};
    if (match.captured(1) != u"flash") {
        notes << QStringLiteral("bellorin writes only the flash, not %1").arg(match.captured(1));
        return {};
    }
    const QString file = ShellWord(match.captured(3));
    switch (match.captured(2)[0].toLatin1()) {
    case 'r':
        return {QStringLiteral("--read"), file};
    case 'v':
        return {QStringLiteral("--verify"), file};
    default:
        return {file};
    }
}

// avrdude's usual options among the arguments (-p, -P, -c, -b, -U, -e), and ours for them.
class TAvrdudeOptions {
public:
    explicit TAvrdudeOptions(const QStringList &arguments) {
        for (qsizetype i = 1; i < arguments.size(); ++i) {
            const QString &argument = arguments[i];
            const bool single = argument.size() > 1 && argument[0] == u'-' && argument[1] != u'-';
            const QChar letter = single ? argument[1] : QChar();
            if (argument == u"-e")
                FErase = FGiven = true;
            else if (!letter.isNull() && QStringLiteral("pPcbU").contains(letter))
                Take(letter, argument.size() > 2 ? argument.mid(2) : arguments.value(++i));
            else
                Keep(argument);
        }
    }

    // "avrdude's options: use --chip mega16 --port /dev/ttyUSB0 f.hex", and what we do not do;
    // empty where none of avrdude's options was given. Other arguments go along as they are.
    QString Advice() const {
        if (!FGiven)
            return {};
        QStringList operation = FOperation;
        if (operation.isEmpty())
            operation << (FErase  ? QStringLiteral("--erase")
                          : FFile ? QString()
                                  : QStringLiteral("FILE.hex"));
        QStringList notes = FNotes;
        if (FLine)
            notes << QStringLiteral("-c and -b are not needed: bellorin talks to the kit's own "
                                    "bootloader at 19200 baud");
        QStringList use = FChip + FPort + FOthers + operation;
        use.removeAll(QString());
        notes.prepend(QStringLiteral("avrdude's options: use ") + use.join(u' '));
        return notes.join(QStringLiteral("; "));
    }

private:
    void Take(QChar letter, const QString &value) {
        FGiven = true;
        if (letter == u'p')
            TakeChip(value);
        else if (letter == u'P')
            FPort = QStringList{QStringLiteral("--port"), ShellWord(value)};
        else if (letter == u'U')
            FOperation = AvrdudeMemoryOperation(value, FNotes);
        else
            FLine = true;
    }

    void TakeChip(const QString &part) {
        if (const std::optional<TChipType> chip = ChipNamed(part))
            FChip =
                QStringList{QStringLiteral("--chip"), QString::fromLatin1(chip->Name).toLower()};
        else
            FNotes
                << QStringLiteral("the kit's chips are mega8, mega16 and mega32, not %1").arg(part);
    }

    void Keep(const QString &argument) {
        FFile = FFile || !argument.startsWith(u'-');
        FOthers << ShellWord(argument);
    }

    bool FGiven = false;
    bool FErase = false;
    bool FLine = false; // -c or -b: the programmer and its speed
    bool FFile = false; // a FILE among the other arguments
    QStringList FChip;
    QStringList FPort;
    QStringList FOthers;
    QStringList FOperation;
    QStringList FNotes;
};

} // namespace

QString AvrdudeAdvice(const QStringList &arguments) {
    return TAvrdudeOptions(arguments).Advice();
}
