/*
 * Gives the whole application one dark look by combining three layers: the Fusion base style, a
 * colour palette and a single style sheet. The sheet does the detailed work and wins wherever it
 * sets a property; the palette supplies colours for whatever Fusion paints without a matching
 * rule. Both layers repeat the same hex values by hand, so a colour changed in one has to be
 * changed in the other. Nothing is stored besides the constant sheet, and one call on the
 * application object installs everything.
 */
#include "desktop/ui/theme/application_theme.hpp"

#include <QtGui/QPalette>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyleFactory>

namespace quorvel::desktop {

// Selectors join a widget class with an object name, so QLineEdit#loginInput and
// QComboBox#loginInput are separate rules for one name. An id outranks a plain :disabled rule:
// primaryButton sets its own text colour and therefore needs its own disabled colour, while a
// disabled loginInput combo takes #6f7785 from the general list. Between equal selectors the later
// one wins, which keeps a checked navigation button blue under the mouse. Status labels change
// colour through their object name, so a widget renamed after it was first styled must be polished
// again. Everything between the raw string delimiters is sheet text, including any note put there.
const char* const APPLICATION_STYLE = R"(
QMainWindow { background-color: #111318; }
QWidget { color: #f3f4f6; font-family: "Arial"; font-size: 14px; }

QFrame#sidebar { background-color: #191c23; border-right: 1px solid #2a2f3a; }
QLabel#applicationTitle { font-size: 18px; font-weight: 700; padding: 8px; }
QLabel#username { font-size: 14px; font-weight: 600; }
QLabel#userRole { color: #aeb6c4; font-size: 13px; }
QLabel#licenseType { color: #6ea8ff; font-size: 12px; }
QPushButton#navigationButton { background-color: transparent; border: none; border-radius: 8px;
    padding: 11px 14px; text-align: left; }
QPushButton#navigationButton:hover { background-color: #242935; }
QPushButton#navigationButton:checked { background-color: #2f6fed; color: white; font-weight: 600; }
QScrollArea#sidebarNavigation, QScrollArea#sidebarNavigation > QWidget#qt_scrollarea_viewport,
QWidget#sidebarNavigationList { background: transparent; }
QScrollArea#pageScroll, QScrollArea#pageScroll > QWidget#qt_scrollarea_viewport, QWidget#pageBody {
    background: transparent; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; border: none; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; border: none; }
QScrollBar::handle { background-color: #343a46; border-radius: 3px; }
QScrollBar::handle:vertical { min-height: 28px; }
QScrollBar::handle:horizontal { min-width: 28px; }
QScrollBar::handle:hover { background-color: #495162; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QFrame#contentPanel { background-color: #171a21; border: 1px solid #292e39; border-radius: 12px; }

QLabel#pageTitle { font-size: 28px; font-weight: 700; }
QLabel#pageDescription { color: #9ca3af; font-size: 14px; }
QLabel#dashboardUpdatedAt { color: #6f7785; font-size: 12px; }
QPushButton#primaryButton { background-color: #2f6fed; color: white; border: none; border-radius: 8px;
    padding: 12px; font-weight: 600; }
QPushButton#primaryButton:hover { background-color: #3f7cf0; }
QPushButton#primaryButton:pressed { background-color: #245dcc; }
QPushButton#primaryButton:disabled { background-color: #394357; color: #8d96a6; }
QPushButton#secondaryButton { background-color: #20242d; color: #f3f4f6; border: 1px solid #343a46;
    border-radius: 8px; padding: 9px 16px; font-weight: 600; }
QPushButton#secondaryButton:hover { background-color: #292e39; border-color: #495162; }
QPushButton#secondaryButton:disabled { background-color: #191c23; color: #6f7785; border-color: #292e39; }
QDialogButtonBox#formButtons { button-layout: 3; dialogbuttonbox-buttons-have-icons: 0; }

QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled, QCheckBox:disabled, QRadioButton:disabled,
QPushButton:disabled, QTextEdit:disabled, QPlainTextEdit:disabled { color: #6f7785; }

QFrame#dashboardCard { background-color: #171a21; border: 1px solid #292e39; border-radius: 12px;
    min-width: 150px; }
QLabel#dashboardCardTitle { color: #aeb6c4; font-size: 13px; font-weight: 600; }
QLabel#dashboardCardValue { color: #f3f4f6; font-size: 29px; font-weight: 700; }
QLabel#dashboardCardDescription { color: #737c8d; font-size: 12px; }
QFrame#dashboardPanel { background-color: #171a21; border: 1px solid #292e39; border-radius: 12px; }
QLabel#dashboardSectionTitle { font-size: 17px; font-weight: 700; padding-bottom: 4px; }

QFrame#serviceStatusRow { background-color: #111318; border: 1px solid #252a34; border-radius: 8px; }
QLabel#statusAvailable { color: #4dd48a; font-size: 16px; }
QLabel#statusUnavailable { color: #ffb454; font-size: 16px; }
QLabel#serviceName { color: #f3f4f6; font-size: 14px; font-weight: 600; }
QLabel#serviceDescription { color: #7f8898; font-size: 12px; }
QLabel#serviceStatusAvailable { color: #4dd48a; background-color: #173328; border-radius: 6px;
    padding: 5px 9px; font-size: 12px; font-weight: 600; }
QLabel#serviceStatusUnavailable { color: #ffb454; background-color: #392c1e; border-radius: 6px;
    padding: 5px 9px; font-size: 12px; font-weight: 600; }
QLabel#environmentLabel { color: #8d96a6; font-size: 13px; }
QLabel#environmentValue { color: #f3f4f6; font-size: 13px; font-weight: 600; }

QFrame#loginCard { background-color: #171a21; border: 1px solid #292e39; border-radius: 16px; }
QLabel#loginTitle { font-size: 27px; font-weight: 700; }
QLabel#loginSubtitle { color: #9ca3af; font-size: 14px; }
QLabel#fieldLabel { color: #d1d5db; font-size: 13px; font-weight: 600; }
QLineEdit#loginInput { background-color: #111318; border: 1px solid #343a46; border-radius: 8px;
    padding: 11px 12px; min-height: 20px; selection-background-color: #2f6fed; }
QLineEdit#loginInput:focus { border: 1px solid #2f6fed; }
QLineEdit#loginInput:disabled { background-color: #191c23; border: 1px solid #292e39; color: #6f7785; }
QComboBox#loginInput { background-color: #111318; border: 1px solid #343a46; border-radius: 8px;
    padding: 6px 10px; selection-background-color: #2f6fed; }
QComboBox#loginInput:focus { border: 1px solid #2f6fed; }
QComboBox#loginInput:disabled { background-color: #191c23; border: 1px solid #292e39; }
QLabel#loginError { color: #ff7373; background-color: #351d22; border: 1px solid #653039; border-radius: 7px;
    padding: 9px; }

QLabel#whatsappBrandMark { background-color: #25D366; color: #0b1f14; border-radius: 23px; font-size: 22px;
    font-weight: 800; }
QLabel#whatsappPageTitle { color: #f3f4f6; font-size: 30px; font-weight: 700; }
QLabel#whatsappPageSubtitle { color: #9ca3af; font-size: 14px; }
QFrame#whatsappHeroCard { background-color: #151d19; border: 1px solid #24533a; border-radius: 14px; }
QFrame#whatsappPanel { background-color: #171a21; border: 1px solid #292e39; border-radius: 12px; }
QFrame#whatsappInfoPanel { background-color: #13251b; border: 1px solid #24533a; border-radius: 10px; }
QFrame#whatsappCapabilityCard { background-color: #171a21; border: 1px solid #29362f; border-radius: 12px;
    min-height: 92px; }
QLabel#whatsappSectionTitle { color: #f3f4f6; font-size: 17px; font-weight: 700; }
QLabel#whatsappSectionHeading { color: #f3f4f6; font-size: 18px; font-weight: 700; padding-top: 2px; }
QLabel#whatsappCapabilityTitle { color: #f3f4f6; font-size: 15px; font-weight: 700; }
QLabel#whatsappMutedText { color: #95a49b; font-size: 13px; }
QLabel#whatsappFieldLabel { color: #8f9e95; font-size: 13px; font-weight: 600; }
QLabel#whatsappFieldValue { color: #f1f7f3; font-size: 14px; font-weight: 600; }
QLabel#whatsappStatusPending { color: #d7e4dc; background-color: #26332c; border: 1px solid #3b4b42;
    border-radius: 7px; padding: 6px 10px; font-size: 12px; font-weight: 700; }
QLabel#whatsappStatusConnected { color: #9cf2bd; background-color: #143623; border: 1px solid #236c40;
    border-radius: 7px; padding: 6px 10px; font-size: 12px; font-weight: 700; }
QLabel#whatsappDisabledBadge, QLabel#whatsappNeutralBadge { color: #a7b2ab; background-color: #252c28;
    border: 1px solid #38413c; border-radius: 6px; padding: 5px 8px; font-size: 11px; font-weight: 600; }
QLabel#whatsappEnabledBadge { color: #8ff0b4; background-color: #143623; border: 1px solid #236c40;
    border-radius: 6px; padding: 5px 8px; font-size: 11px; font-weight: 700; }
QPushButton#whatsappPrimaryButton { background-color: #25D366; color: #081b10; border: none; border-radius: 8px;
    padding: 11px 18px; font-weight: 700; }
QPushButton#whatsappPrimaryButton:hover { background-color: #2ee06f; }
QPushButton#whatsappPrimaryButton:pressed { background-color: #1fbd58; }
QPushButton#whatsappPrimaryButton:disabled { background-color: #294234; color: #718079; }
QPushButton#whatsappSecondaryButton { background-color: #17221c; color: #cce8d5; border: 1px solid #2b6943;
    border-radius: 8px; padding: 9px 15px; font-weight: 600; }
QPushButton#whatsappSecondaryButton:hover { background-color: #1c3024; border-color: #25D366; }
QPushButton#whatsappSecondaryButton:disabled { color: #65726a; border-color: #303a34; background-color: #1a201c; }
QLabel#whatsappInfoIcon { background-color: #25D366; color: #0b1f14; border-radius: 17px; font-size: 11px;
    font-weight: 800; }
QLabel#whatsappInfoText { color: #c5d6cb; font-size: 13px; }
)";

// Works on the application object, so widgets created later get the same look without a call of
// their own. The order inside matters for the palette: general colours first, disabled ones after
// them, and only then is the finished palette handed over.
void apply_application_theme(QApplication& application) {
    // Fusion ships with Qt Widgets and draws from the palette on every platform, unlike native
    // styles, which may ignore palette colours. The application takes ownership of the style
    // object, so it is not deleted here.
    application.setStyle(QStyleFactory::create("Fusion"));
    // A local value that is filled completely before it is applied. Roles not set below keep the
    // defaults of a fresh palette.
    QPalette palette;
    // setColor without a colour group writes the active, inactive and disabled groups at once, so
    // each of these calls also sets a disabled colour that the later lines partly replace.
    palette.setColor(QPalette::Window, QColor("#111318"));
    palette.setColor(QPalette::WindowText, QColor("#f3f4f6"));
    // Base is the background of entry fields and item views. It is one step lighter than the
    // window, #171a21 against #111318, and equals the sheet's contentPanel background.
    palette.setColor(QPalette::Base, QColor("#171a21"));
    // Used for every second row where a view has alternating row colours switched on; it matches
    // the background of secondaryButton.
    palette.setColor(QPalette::AlternateBase, QColor("#20242d"));
    palette.setColor(QPalette::Text, QColor("#f3f4f6"));
    palette.setColor(QPalette::Button, QColor("#20242d"));
    palette.setColor(QPalette::ButtonText, QColor("#f3f4f6"));
    // The selection colour of tables, lists and text. The sheet gives loginInput fields the same
    // #2f6fed through selection-background-color, so a selection looks alike in both layers.
    palette.setColor(QPalette::Highlight, QColor("#2f6fed"));
    palette.setColor(QPalette::HighlightedText, QColor("#ffffff"));
    // Set explicitly, so hint text in an empty field stays greyer than typed text: #9ca3af against
    // #f3f4f6.
    palette.setColor(QPalette::PlaceholderText, QColor("#9ca3af"));
    // A control that cannot be used must look so: dimmed text on a flatter field.
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        // Has to run after the general calls, which would otherwise write #f3f4f6 back into the
        // disabled group. The sheet repeats this #6f7785 in its :disabled list because its QWidget
        // rule sets a text colour for every state and so hides the palette's dimmed one.
        palette.setColor(QPalette::Disabled, role, QColor("#6f7785"));
    }
    // The same #191c23 that the sheet uses for a disabled loginInput field, so fields with and
    // without that name fade to one background.
    palette.setColor(QPalette::Disabled, QPalette::Base, QColor("#191c23"));
    palette.setColor(QPalette::Disabled, QPalette::Button, QColor("#191c23"));
    // The application gets its own copy, so changing the local palette after this call would have
    // no effect on widgets.
    application.setPalette(palette);
    // The sheet is applied on top of Fusion, and its QWidget rule reaches every widget, dialogs
    // and message boxes drawn by Qt included. fromUtf8 matches the encoding of the source literal.
    application.setStyleSheet(QString::fromUtf8(APPLICATION_STYLE));
}

}  // namespace quorvel::desktop
