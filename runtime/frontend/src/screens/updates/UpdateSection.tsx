// The Updates section of the settings: whether the program looks for updates
// by itself, and the update panel.
import { operate } from "../../state/answer";
import { view } from "../../state/workspace";
import { GroupSection, SavedCheckbox } from "../../ui/form/settings-form";
import { UpdatePanel } from "./UpdatePanel";

export function UpdateSection() {
  const now = view.value?.settings.updateSettings;
  if (!now) return null;
  return (
    <GroupSection id="updates" title="Updates">
      <SavedCheckbox label="Look for updates by itself" checked={now.autoCheck} save={(on) => operate("update-settings", { autoCheck: on })} />
      <UpdatePanel />
    </GroupSection>
  );
}
