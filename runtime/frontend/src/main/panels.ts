// The side panels beside the chat, registered by their screens in the order
// of their buttons in the chat's head.
import "../screens/history/panel";
import "../screens/git/panel";
import "../screens/work/panel";
import "../screens/memory/panel";
import "../screens/activity/panel";
import "../screens/browser/panel";
import "../screens/terminal/panel";
