#include "platform/fonts.h"

#include <QFont>
#include <QStringList>

void UseFontSubstitutes() {
#ifdef Q_OS_WIN
    // The bitmap face, and the dialog faces the boxes take, are not always there to Qt (Wine
    // lacks some): the TrueType faces, then any sans-serif face, never the serif default.
    const QStringList sans{QStringLiteral("Microsoft Sans Serif"),
                           QStringLiteral("Tahoma"),
                           QStringLiteral("Segoe UI"),
                           QStringLiteral("Arial"),
                           QStringLiteral("Liberation Sans"),
                           QStringLiteral("DejaVu Sans")};
    for (const QString &face : {QStringLiteral("MS Sans Serif"), QStringLiteral("MS Shell Dlg"),
                                QStringLiteral("MS Shell Dlg 2"), QStringLiteral("Segoe UI")}) {
        QStringList others = sans;
        others.removeAll(face);
        QFont::insertSubstitutions(face, others);
    }
#else
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                QStringLiteral("DejaVu Sans")});
#endif
}
