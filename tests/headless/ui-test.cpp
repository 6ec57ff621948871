// The dock and its dialogs on a real canvas and output controller: what the dock shows of the
// slots and the stream, and which buttons it enables; the slot flows through their real modal
// dialogs; the settings dialog over a real profile file, and what Save and Cancel leave there.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include "ui/settings-dialog.hpp"
#include "ui/vertical-preview-widget.hpp"
#include "host-fixture.hpp"
#include "host-objects.hpp"
#include "rtmp-server.hpp"
#include "ui-fixture.hpp"

using namespace brasslight;
using namespace std::chrono_literals;
using namespace bltest;
using Texts = std::vector<std::string>;

BL_HOST_ENVIRONMENT();

namespace {

const std::string kStopped = "Stopped / font-size: 11px; color: #888; / "
			     "+ Add=1 - Remove=1 Rename=1 Assign OBS Scene=1 Start=1 Stop=0";

class DockTest : public UiTest {
protected:
	QLabel *label(int i) const { return dock->findChildren<QLabel *>().value(i); }
	std::string header() const { return utf8(label(0)->text()); }

	// "text / style / + Add=1 - Remove=1 ..." of the status line and buttons, for one assertion.
	std::string status_seen() const
	{
		std::string out = utf8(label(2)->text() + " / " + label(2)->styleSheet()) + " /";
		for (const char *text : {"+ Add", "- Remove", "Rename", "Assign OBS Scene", "Start", "Stop"})
			out += std::string(" ") + text + (find_button(dock.get(), text)->isEnabled() ? "=1" : "=0");
		return out;
	}

	// Saves of the slot list since the last call.
	size_t saves()
	{
		const size_t count = LogCapture::get().count("Scene list saved", from);
		from = LogCapture::get().mark();
		return count;
	}
	size_t from = LogCapture::get().mark();
};

class SettingsDialogTest : public UiTest {
protected:
	void open_dialog()
	{
		dialog = std::make_unique<SettingsDialog>(rt());
		dialog->show();
		name = field<QLineEdit>("Name:");
		url = field<QLineEdit>("RTMP URL:");
		key = field<QLineEdit>("Stream Key:");
		folder = field<QLineEdit>("Folder:");
		preset = field<QComboBox>("Encoder Preset:");
		format = field<QComboBox>("Format:");
		destinations = dialog->findChild<QListWidget *>();
		spins = dialog->findChildren<QSpinBox *>();
		checks = dialog->findChildren<QCheckBox *>();
		ASSERT_TRUE(name && url && key && folder && preset && format && destinations && spins.size() == 6 &&
			    checks.size() == 5);
	}

	// The field a label names, as a screen reader finds it.
	template<class Field> Field *field(const char *text) const
	{
		for (QLabel *label : dialog->findChildren<QLabel *>())
			if (label->text() == text)
				return qobject_cast<Field *>(label->buddy());
		return nullptr;
	}

	// "Name [x] | Other [ ]" of the destination list.
	std::string rows() const
	{
		std::string out;
		for (int i = 0; i < destinations->count(); ++i)
			out += (i ? " | " : "") + utf8(destinations->item(i)->text()) +
			       (destinations->item(i)->checkState() == Qt::Checked ? " [x]" : " [ ]");
		return out;
	}

	void push(QDialogButtonBox::StandardButton which)
	{
		dialog->findChild<QDialogButtonBox *>()->button(which)->click();
	}

	std::string profile_file() const { return read_file(dir.file("profile/brasslight-vertical-canvas.ini")); }

	std::unique_ptr<SettingsDialog> dialog;
	QLineEdit *name = nullptr, *url = nullptr, *key = nullptr, *folder = nullptr;
	QComboBox *preset = nullptr, *format = nullptr;
	QListWidget *destinations = nullptr;
	QList<QSpinBox *> spins;
	QList<QCheckBox *> checks;
};

} // namespace

TEST_F(DockTest, AFreshDockFillsAnySizeAndWithoutARuntimeOrSlotsDisablesWhatNeedsThem)
{
	make_dock();
	EXPECT_EQ(std::make_pair(dock->minimumWidth(), dock->maximumWidth()), std::make_pair(270, 540));
	for (QWidget *widget : dock->findChildren<QWidget *>()) {
		const bool control = qobject_cast<QAbstractButton *>(widget) || widget == list() ||
				     widget->inherits("brasslight::VerticalPreviewWidget");
		EXPECT_TRUE(!control || !widget->accessibleName().isEmpty())
			<< widget->metaObject()->className() << " has no name a screen reader can say";
	}

	// The preview fills the dock (margins of 4) at every size.
	auto *preview = dock->findChild<VerticalPreviewWidget *>();
	for (const QSize size : {QSize(270, 900), QSize(300, 600), QSize(413, 640), QSize(540, 700), QSize(540, 480)}) {
		dock->resize(size);
		for (int i = 0; i < 50; ++i)
			QApplication::processEvents();
		EXPECT_EQ(preview->width(), dock->width() - 8) << size.width() << "x" << size.height();
		EXPECT_EQ(preview->geometry(), preview->parentWidget()->rect()) << size.width() << "x" << size.height();
	}

	dock->setRuntime(nullptr);
	EXPECT_EQ(item_texts(), Texts {});
	EXPECT_EQ(header(), "No active scene");
	EXPECT_EQ(status_seen(), "No output / font-size: 11px; color: #888; / "
				 "+ Add=0 - Remove=0 Rename=0 Assign OBS Scene=0 Start=0 Stop=0");

	// A profile switch hands in a new runtime, here without slots.
	ASSERT_TRUE(build_runtime());
	ASSERT_TRUE(canvas()->remove_slot("Scene 1"));
	dock->setRuntime(&rt());
	EXPECT_EQ(header(), "No active scene");
	EXPECT_EQ(status_seen(), "Stopped / font-size: 11px; color: #888; / "
				 "+ Add=1 - Remove=0 Rename=0 Assign OBS Scene=0 Start=1 Stop=0");
}

TEST_F(DockTest, ItemsMarkTheActiveSlotAndNameTheirHostSceneAndAClickOrEnterOrSpaceActivatesThePlainName)
{
	PublicScene cam = obs_scene_create("Cam");
	for (const char *name : {"Main", "Alt"})
		ASSERT_TRUE(canvas()->add_slot(name) && canvas()->assign_slot_scene(name, "Cam"));
	ASSERT_TRUE(canvas()->set_active_slot("Main"));
	ASSERT_TRUE(canvas()->add_slot("Gone"));
	ASSERT_FALSE(canvas()->assign_slot_scene("Gone", "Deleted"));
	make_dock();
	EXPECT_EQ(item_texts(), (Texts {" Scene 1", "\u25BA Main [Cam]", " Alt [Cam]", " Gone [Deleted] (missing)"}));
	EXPECT_EQ(utf8(list()->item(1)->toolTip()), "Main [Cam]");
	for (int i = 0; i < list()->count(); ++i)
		EXPECT_EQ(list()->item(i)->font().weight() == QFont::Bold, i == 1) << "row " << i;
	EXPECT_EQ(header(), "Scene: Main");

	// A click on an item, then on the active item again: the canvas gets the plain name.
	for (int i = 0; i < 2; ++i) {
		click_item("Alt");
		EXPECT_EQ(canvas()->active_slot_name(), "Alt");
		EXPECT_EQ(item_texts(),
			  (Texts {" Scene 1", " Main [Cam]", "\u25BA Alt [Cam]", " Gone [Deleted] (missing)"}));
		EXPECT_EQ(header(), "Scene: Alt");
	}

	// Arrow keys only move the selection; Enter and Space switch. After each key: "selected / active".
	list()->setFocus();
	for (const auto &[key, expected] : {std::pair {Qt::Key_Down, "Gone / Alt"},
					    {Qt::Key_Return, "Gone / Gone"},
					    {Qt::Key_Up, "Alt / Gone"},
					    {Qt::Key_Up, "Main / Gone"},
					    {Qt::Key_Space, "Main / Main"}}) {
		QTest::keyClick(list(), key);
		EXPECT_EQ(utf8(dock->selectedSceneName()) + " / " + canvas()->active_slot_name(), expected)
			<< "key " << key;
	}
}

TEST_F(DockTest, ARefusedStartSaysWhyInTheStatusLineAndAFailedAutoStartOnceInABox)
{
	profile().set_stream_key("");
	rt().apply_output_config();
	make_dock();
	press("Start");
	EXPECT_EQ(status_seen(), "Not started: no server URL or stream key / font-size: 11px; color: #e57373; / "
				 "+ Add=1 - Remove=1 Rename=1 Assign OBS Scene=1 Start=1 Stop=0");
	EXPECT_FALSE(capture_message_box(500ms).shown) << "a box for what the status line says";

	// Each start of the main stream that the vertical stream cannot follow: one box.
	for (int start = 0; start < 2; ++start) {
		plugin->handle_event(OBS_FRONTEND_EVENT_STREAMING_STARTING);
		const ShownBox box = capture_message_box(5s);
		EXPECT_EQ(box.title + "\n" + box.text, "Vertical Canvas \u2014 Stream Error\n"
						       "The vertical stream did not start with the main stream.\n\n"
						       "Not started: no server URL or stream key")
			<< "main-stream start " << start;
		EXPECT_FALSE(capture_message_box(500ms).shown) << "a second box";
	}
	// Never set up at all (no URL, no key): no box at every main start.
	profile().set_rtmp_url("");
	rt().apply_output_config();
	plugin->handle_event(OBS_FRONTEND_EVENT_STREAMING_STARTING);
	EXPECT_FALSE(capture_message_box(500ms).shown) << "box without any target";
	// A settings change may have removed the reason: the line no longer claims it.
	profile().set_stream_key("now-set");
	rt().apply_output_config();
	dock->updateStatus();
	EXPECT_EQ(status_seen(), kStopped);
}

TEST_F(DockTest, StatusFollowsTheOutputWhoeverStartsOrStopsIt)
{
	RtmpServer server;
	ASSERT_TRUE(server.start());
	profile().set_rtmp_url(server.rtmp_url().c_str());
	profile().set_stream_key("dock");
	profile().set_video_bitrate(800);
	profile().set_encoder_preset("ultrafast");
	ASSERT_TRUE(build_runtime()); // the encoders take the bitrate and preset when they are made
	make_dock();
	const std::string streaming = "Streaming · 800 kbps / font-size: 11px; color: #4caf50; font-weight: bold; / "
				      "+ Add=1 - Remove=1 Rename=1 Assign OBS Scene=1 Start=0 Stop=1";
	const auto shows = [this](const std::string &expected) {
		process_events_until([&]() { return status_seen() == expected; }, 10s);
		EXPECT_EQ(status_seen(), expected);
	};
	press("Start");
	shows(streaming);
	EXPECT_TRUE(server.wait_publishing("dock", 20s));
	press("Stop");
	shows(kStopped);

	// Changes the dock did not cause (the main stream's start and stop): only its timer sees them.
	ASSERT_TRUE(output()->start());
	shows(streaming);
	output()->stop();
	shows(kStopped);
}

TEST_F(DockTest, EachOfSeveralDestinationsHasItsOwnLineStartStartsTheRestAndOneRemovedInTheDialogStops)
{
	RtmpServer server;
	ASSERT_TRUE(server.start());
	profile().set_destinations({{"Main", server.rtmp_url(), "main", true},
				    {"TikTok", "rtmp://127.0.0.1:9/live", "tt", true},
				    {"Shorts", server.rtmp_url(), "shorts", false}});
	profile().set_video_bitrate(800);
	profile().set_encoder_preset("ultrafast");
	ASSERT_TRUE(build_runtime());
	make_dock();
	const auto lines = [this] {
		return utf8(label(3)->text());
	};
	EXPECT_EQ(lines(), "Main: Stopped\nTikTok: Stopped\nShorts: Disabled");

	ASSERT_TRUE(rt().start_destination("Main").ok);
	process_events_until([&] { return lines() == "Main: Streaming\nTikTok: Stopped\nShorts: Disabled"; }, 10s);
	EXPECT_EQ(lines(), "Main: Streaming\nTikTok: Stopped\nShorts: Disabled");
	EXPECT_EQ(status_seen(), "Streaming · 800 kbps / font-size: 11px; color: #4caf50; font-weight: bold; / "
				 "+ Add=1 - Remove=1 Rename=1 Assign OBS Scene=1 Start=1 Stop=1");

	SettingsDialog dialog(rt());
	dialog.show();
	dialog.findChild<QListWidget *>()->setCurrentRow(0);
	QTest::mouseClick(find_button(&dialog, "Remove"), Qt::LeftButton);
	dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save)->click();
	EXPECT_FALSE(output()->is_active()) << "a removed destination streams on";
	dock->updateStatus();
	EXPECT_EQ(lines(), "TikTok: Stopped\nShorts: Disabled");
}

TEST_F(DockTest, AddAndRenameTrimStoreAndQuoteARefusedNameAsTypedAndRemoveNeedsYesNotEnter)
{
	make_dock();
	EXPECT_EQ(press("+ Add", {type_text("  Main  ")}), Texts {"Add Scene | Scene name: []"});
	EXPECT_EQ(item_texts(), (Texts {"\u25BA Scene 1", " Main"}))
		<< "a new slot is active only without an active one";
	EXPECT_EQ(saves(), 1u);

	EXPECT_EQ(press("+ Add", {type_text("  Main  "), press_key(Qt::Key_Return)}),
		  (Texts {"Add Scene | Scene name: []", "Add Scene | A scene named \"  Main  \" already exists."}));
	// Blank and cancelled prompts end quietly.
	press("+ Add", {type_text("   ")});
	press("+ Add", {press_key(Qt::Key_Escape)});
	EXPECT_EQ(item_texts(), (Texts {"\u25BA Scene 1", " Main"}));
	EXPECT_EQ(saves(), 0u);

	// Rename starts from the old name; the same name with spaces around it changes nothing.
	EXPECT_EQ(press("Rename", {type_text("  Scene 1 ")}), Texts {"Rename Scene | New name: [Scene 1]"});
	EXPECT_EQ(press("Rename", {type_text(" Main"), press_key(Qt::Key_Return)}),
		  (Texts {"Rename Scene | New name: [Scene 1]",
			  "Rename Scene | A scene named \" Main\" already exists."}));
	EXPECT_EQ(saves(), 0u);
	press("Rename", {type_text("Portrait")});
	EXPECT_EQ(item_texts(), (Texts {"\u25BA Portrait", " Main"}));
	EXPECT_EQ(saves(), 1u);

	// Enter answers Remove's question with the default button, which must keep the slot.
	click_item("Main");
	EXPECT_EQ(press("- Remove", {press_key(Qt::Key_Return)}),
		  Texts {"Remove Scene | Remove scene \"Main\"? This cannot be undone."});
	EXPECT_EQ(item_texts(), (Texts {" Portrait", "\u25BA Main"}));
	EXPECT_EQ(saves(), 0u);
	press("- Remove", {press_key(Qt::Key_Y)});
	EXPECT_EQ(item_texts(), Texts {"\u25BA Portrait"});
	EXPECT_EQ(saves(), 1u);
}

TEST_F(DockTest, AssignExplainsWithoutASelectionOffersNonePreselectedAndItsCancelKeepsTheHostScene)
{
	make_dock();
	// Nothing selected: Assign explains, Remove and Rename do nothing.
	list()->setCurrentItem(nullptr);
	EXPECT_EQ(press("Assign OBS Scene", {press_key(Qt::Key_Return)}),
		  Texts {"Configure Scene | Select a scene from the list first."});
	press("- Remove");
	press("Rename");
	EXPECT_EQ(item_texts(), Texts {"\u25BA Scene 1"});

	// Without a host front end the dialog lists only "(None)" (the host's scenes: tests/host).
	click_item("Scene 1");
	EXPECT_EQ(press("Assign OBS Scene", {press_key(Qt::Key_Escape)}),
		  Texts {"Assign OBS Scene \u2014 Scene 1 | (None)"});

	PublicScene cam = obs_scene_create("Cam");
	ASSERT_TRUE(canvas()->assign_slot_scene("Scene 1", "Cam"));
	dock->refreshSceneList();
	press("Assign OBS Scene", {press_key(Qt::Key_Escape)});
	EXPECT_EQ(item_texts(), Texts {"\u25BA Scene 1 [Cam]"});
	saves();
	press("Assign OBS Scene", {[](QWidget *modal) {
		      QTest::keyClick(modal->findChild<QListWidget *>(), Qt::Key_Home);
		      QTest::keyClick(modal, Qt::Key_Return);
	      }});
	EXPECT_EQ(item_texts(), Texts {"\u25BA Scene 1"});
	EXPECT_EQ(saves(), 1u);
}

TEST_F(SettingsDialogTest, ShowsStoredValuesClampedTheKeyBehindAButtonThatFitsTheThemeSavesAsTypedAndRefusesABlankUrl)
{
	profile().set_video_bitrate(4294967295u);
	profile().set_canvas_width(8000);
	profile().set_canvas_height(10);
	profile().set_fps_num(0);
	profile().set_fps_den(2000000);
	profile().set_encoder_preset("slower");
	profile().set_auto_start_with_main(false);
	profile().set_use_active_scene_audio(true);
	profile().set_recording({"/tmp/vertical", "mp4", true, 90, false});
	profile().set_adaptive_bitrate(false);
	// The host's own default theme pads every button by 16 px on each side.
	qApp->setStyleSheet(QString::fromUtf8(read_file("/usr/share/obs/obs-studio/themes/Yami.qss").c_str()));
	const std::shared_ptr<void> unthemed(nullptr, [](void *) { qApp->setStyleSheet(QString()); });
	open_dialog();
	std::string shown = utf8(url->text() + " " + key->text() + " | " + preset->currentText() + " | " +
				 folder->text() + " " + format->currentText()) +
			    " |";
	for (QSpinBox *spin : spins)
		shown += " " + std::to_string(spin->value());
	for (QCheckBox *check : checks)
		shown += check->isChecked() ? " on" : " off";
	EXPECT_EQ(
		shown,
		"rtmp://127.0.0.1:9/live ui-test-key | slower | /tmp/vertical MP4 | 51000 7680 16 1 1000000 90 off off on on off");
	// One destination: its URL and key, as before there could be several.
	EXPECT_FALSE(destinations->isVisible() || name->isVisible());
	QAbstractButton *show = find_button(dialog.get(), "Show");
	ASSERT_NE(show, nullptr);
	EXPECT_EQ(utf8(key->accessibleName() + " / " + show->accessibleName()), "Stream key / Show stream key");
	for (const auto &[text, mode] : {std::pair {"Show", QLineEdit::Password}, {"Hide", QLineEdit::Normal}}) {
		EXPECT_EQ(utf8(show->text()), text);
		EXPECT_EQ(key->echoMode(), mode) << text;
		EXPECT_GE(show->width(), show->sizeHint().width()) << text;
		QTest::mouseClick(show, Qt::LeftButton);
	}
	EXPECT_EQ(key->echoMode(), QLineEdit::Password);

	profile().set_encoder_preset("placebo");
	open_dialog();
	EXPECT_EQ(utf8(preset->currentText()), "veryfast") << "an unknown preset";
	url->setText("  rtmp://user:secret@127.0.0.1:1935/vertical/more?token=tok  ");
	key->setText("new-key");
	spins[0]->setValue(2500);
	spins[2]->setValue(1280);
	spins[3]->setValue(30000); // the host's own 29.97 fps
	spins[4]->setValue(1001);
	spins[5]->setValue(45);
	preset->setCurrentText("fast");
	folder->setText("  ");
	format->setCurrentText("MKV");
	int i = 0;
	// Adaptive bitrate, auto-start, scene audio, record and replay with main.
	for (const bool on : {true, true, false, false, true})
		checks[i++]->setChecked(on);
	size_t from = LogCapture::get().mark();
	push(QDialogButtonBox::Save);
	EXPECT_EQ(dialog->result(), QDialog::Accepted);
	// Logged without what a user uploading the log must not share: credentials, query, the rest of the path.
	EXPECT_EQ(LogCapture::get().count("[brasslight-obs-vertical] VerticalOutput config updated (url: "
					  "rtmp://127.0.0.1:1935/vertical)",
					  from),
		  1u);
	const std::string file = profile_file();
	for (const char *line :
	     {"rtmpurl=  rtmp://user:secret@127.0.0.1:1935/vertical/more?token=tok  \n", "streamkey=new-key\n",
	      "videobitrate=2500\n", "canvaswidth=7680\n", "canvasheight=1280\n", "fpsnum=30000\n", "fpsden=1001\n",
	      "autostartwithmain=true\n", "encoderpreset=fast\n", "useactivesceneaudio=false\n", "recordfolder=\n",
	      "recordformat=mkv\n", "recordwithmain=false\n", "replayseconds=45\n", "replaywithmain=true\n",
	      "adaptivebitrate=true\n"})
		EXPECT_NE(file.find(line), std::string::npos) << "missing " << line << "in\n" << file;
	for (const char *secret : {"new-key", "secret", "tok"})
		EXPECT_EQ(LogCapture::get().count(secret, from), 0u) << secret << " reached the log";

	// A blank URL is refused; the dialog stays open for a correction, and Cancel leaves all as it was.
	open_dialog();
	from = LogCapture::get().mark();
	url->setText("   ");
	EXPECT_EQ(answered({press_key(Qt::Key_Return)}, [this] { push(QDialogButtonBox::Save); }),
		  Texts {"Validation | RTMP URL cannot be empty."});
	EXPECT_TRUE(dialog->isVisible());
	key->setText("changed");
	push(QDialogButtonBox::Cancel);
	EXPECT_EQ(dialog->result(), QDialog::Rejected);
	EXPECT_EQ(profile_file(), file);
	EXPECT_STREQ(profile().rtmp_url(), "  rtmp://user:secret@127.0.0.1:1935/vertical/more?token=tok  ");
	EXPECT_EQ(LogCapture::get().count("config updated", from), 0u);

	// Nowhere to stream to at all is a profile that only records: it saves.
	open_dialog();
	url->clear();
	key->clear();
	push(QDialogButtonBox::Save);
	EXPECT_EQ(dialog->result(), QDialog::Accepted);
	EXPECT_NE(profile_file().find("rtmpurl=\nstreamkey=\n"), std::string::npos) << profile_file();
	dialog.reset();
}

TEST_F(SettingsDialogTest, ThreeDestinationsAreAddedToSwitchedOffAndRemovedOnSaveOnlyAndTheFirstStaysInTheOldKeys)
{
	profile().set_destinations({{"Main", "rtmp://a.example/live", "key-a", true},
				    {"TikTok", "rtmp://b.example/app", "key-b", true},
				    {"Shorts", "rtmps://c.example/x", "key-c", true}});
	const std::string before = profile_file();
	open_dialog();
	EXPECT_EQ(rows(), "Main [x] | TikTok [x] | Shorts [x]");
	// A key shown for one destination is not shown for the next one selected.
	QTest::mouseClick(find_button(dialog.get(), "Show"), Qt::LeftButton);
	destinations->setCurrentRow(1);
	EXPECT_EQ(utf8(name->text() + " " + url->text()), "TikTok rtmp://b.example/app");
	EXPECT_EQ(key->echoMode(), QLineEdit::Password);
	// Up to eight, the most one encode feeds; Cancel keeps none of it.
	QAbstractButton *add = find_button(dialog.get(), "Add Destination");
	while (add->isEnabled() && destinations->count() < 20)
		QTest::mouseClick(add, Qt::LeftButton);
	EXPECT_EQ(destinations->count(), 8);
	destinations->item(0)->setCheckState(Qt::Unchecked);
	push(QDialogButtonBox::Cancel);
	EXPECT_EQ(profile_file(), before);
	EXPECT_EQ(profile().destinations().size(), 3u);

	open_dialog();
	QTest::mouseClick(find_button(dialog.get(), "Add Destination"), Qt::LeftButton);
	EXPECT_EQ(utf8(name->text()), "Destination 4");
	// What could never stream is refused, naming the destination and selecting it for correction.
	const struct {
		const char *name, *url, *key, *box;
	} refused[] = {
		{"Reels", "", "", "Reels: RTMP URL cannot be empty."},
		{"Reels", "https://d.example/live", "key-d",
		 "Reels: The RTMP URL must begin with rtmp:// or rtmps://."},
		{"Reels", "rtmp://d.example/live", " ", "Reels: Stream key cannot be empty."},
		{"Shorts ", "rtmp://d.example/live", "key-d", "Two destinations are named \"Shorts\"."},
		{" ", "rtmp://d.example/live", "key-d", "Every destination needs a name."},
	};
	for (const auto &row : refused) {
		destinations->setCurrentRow(3);
		name->setText(row.name);
		url->setText(row.url);
		key->setText(row.key);
		destinations->setCurrentRow(0);
		EXPECT_EQ(answered({press_key(Qt::Key_Return)}, [this] { push(QDialogButtonBox::Save); }),
			  Texts {std::string("Validation | ") + row.box});
		EXPECT_EQ(destinations->currentRow(), 3) << row.box;
	}
	EXPECT_TRUE(dialog->isVisible());
	name->setText("Reels");
	destinations->item(1)->setCheckState(Qt::Unchecked);
	destinations->setCurrentRow(0);
	QTest::mouseClick(find_button(dialog.get(), "Remove"), Qt::LeftButton);
	EXPECT_EQ(rows(), "TikTok [ ] | Shorts [x] | Reels [x]");
	push(QDialogButtonBox::Save);
	EXPECT_EQ(dialog->result(), QDialog::Accepted);

	// The new first destination is where an old profile and an older version look for it; the
	// removed one's key is gone from the file.
	const std::string file = profile_file();
	for (const char *line :
	     {"destinationcount=3\n", "rtmpurl=rtmp://b.example/app\n", "streamkey=key-b\n",
	      "destination1name=TikTok\n", "destination1enabled=false\n", "destination2name=Shorts\n",
	      "destination2url=rtmps://c.example/x\n", "destination2key=key-c\n", "destination2enabled=true\n",
	      "destination3name=Reels\n", "destination3url=rtmp://d.example/live\n", "destination3key=key-d\n"})
		EXPECT_NE(file.find(line), std::string::npos) << "missing " << line << "in\n" << file;
	for (const char *gone : {"key-a", "destination4"})
		EXPECT_EQ(file.find(gone), std::string::npos) << gone << " left in\n" << file;
	dialog.reset();
}
