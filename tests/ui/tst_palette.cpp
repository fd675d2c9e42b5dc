// The palette's text colours against the backgrounds the views put them on:
// every pair must reach the contrast ratio that small text needs (4.5:1).
#include "ui/palette.h"

#include <QTest>
#include <cmath>

using namespace velmora;

namespace {

// Relative luminance of an sRGB colour.
double luminance(const QColor& c) {
    // Undoes the sRGB gamma of one channel in 0..1: small values lie on a straight line, the rest
    // on a power curve. A full channel gives (1.055 / 1.055)^2.4 = 1, an empty one 0.
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so white has luminance 1 and black 0. Alpha is not read: a
    // translucent colour has to be mixed with its background beforehand.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    // Larger over smaller makes the order of the arguments irrelevant and the result at least 1.
    // The 0.05 keeps the divisor above zero, even for black.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A status colour laid at 10 % over a background, as a badge's fill.
QColor tint(const QColor& c, const QColor& under) {
    // One channel at a time: 0.2 over a background of 1.0 gives 0.02 + 0.9 = 0.92. The mixed
    // colour is opaque, so luminance() can take it as it is.
    const auto mix = [](double a, double b) { return 0.1 * a + 0.9 * b; };
    return QColor::fromRgbF(float(mix(c.redF(), under.redF())),
                            float(mix(c.greenF(), under.greenF())),
                            float(mix(c.blueF(), under.blueF())));
}

} // namespace

class TstPalette : public QObject {
    Q_OBJECT
private slots:
    // Pins both ends of the scale, (1 + 0.05) / (0 + 0.05) = 21 and 1, so that a failing pair
    // below points at the palette and not at the formula.
    void ratioOfTheFormulaItself() {
        QCOMPARE(contrast(Qt::black, Qt::white), 21.0);
        QCOMPARE(contrast(Qt::white, Qt::white), 1.0);
    }

    void textIsReadableOnItsBackground_data() {
        namespace p = palette;
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("background");
        QTest::newRow("text on a card") << p::text << p::surface;
        QTest::newRow("text on the page") << p::text << p::page;
        QTest::newRow("dark text on a card") << p::textDark << p::surface;
        QTest::newRow("dark text in a field") << p::textDark << p::fieldFill;
        QTest::newRow("muted text on a card (times, paths)") << p::textMuted << p::surface;
        QTest::newRow("muted text on the page") << p::textMuted << p::page;
        QTest::newRow("muted text on a row under the mouse") << p::textMuted << p::hover;
        QTest::newRow("accent on a card") << p::accent << p::surface;
        QTest::newRow("accent on the page (breadcrumb)") << p::accent << p::page;
        QTest::newRow("accent on a selected entry") << p::accent << p::accentSoft;
        QTest::newRow("tonal button") << p::onTonal << p::accentTonal;
        QTest::newRow("notice") << p::onTonal << p::accentSoft;
        QTest::newRow("red on a card (errors)") << p::red << p::surface;
        QTest::newRow("sign-in error box") << p::errorText << p::errorFill;
        QTest::newRow("realtime banner") << p::warningText << p::warningFill;
        QTest::newRow("filled button") << p::onFill << p::accent;
        QTest::newRow("filled red button") << p::onFill << p::red;
        QTest::newRow("snack message") << p::onFill << p::snackBar;
        QTest::newRow("brand text, top") << p::brandText << p::brandTop;
        QTest::newRow("brand tagline, top") << p::accentLight << p::brandTop;
        QTest::newRow("brand text, bottom") << p::brandText << p::brandBottom;
        // The file rows' badges, on their own tint over the page, and the
        // holder of a lock under the name.
        QTest::newRow("badge Disponible") << p::greenText << tint(p::green, p::page);
        QTest::newRow("badge Bloqueado") << p::redText << tint(p::red, p::page);
        QTest::newRow("badge Editando") << p::blueText << tint(p::blue, p::page);
        QTest::newRow("badge Comprobando…") << p::greyText << tint(p::grey, p::page);
        // The fill is mixed anew over the hover colour, because the same badge colour gives
        // another fill on another background.
        QTest::newRow("badge on a row under the mouse") << p::greenText << tint(p::green, p::hover);
        QTest::newRow("who is editing, on the page") << p::orangeText << p::page;
        QTest::newRow("who is editing, on a card") << p::orangeText << p::surface;
    }
    void textIsReadableOnItsBackground() {
        QFETCH(QColor, text);
        QFETCH(QColor, background);
        const double ratio = contrast(text, background);
        // The unrounded ratio decides, while the message shows two decimals: 4.496 fails although
        // it is printed as 4.50.
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 on %2: %3:1")
                                              .arg(text.name(), background.name())
                                              .arg(ratio, 0, 'f', 2)));
    }
};

// No application object is created; arithmetic on QColor needs none.
QTEST_APPLESS_MAIN(TstPalette)
#include "tst_palette.moc"
