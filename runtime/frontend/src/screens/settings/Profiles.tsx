// The two profiles: the assistant's name, bio and picture, and the person's
// own name and picture, saved together.
import * as engine from "../../api/engine";
import type { Profile } from "../../api/types";
import { operate } from "../../state/answer";
import { view } from "../../state/workspace";
import { useAction } from "../../ui/action";
import { ErrorText } from "../../ui/ErrorText";
import { DraftForm, GroupSection, useDraft } from "../../ui/form/settings-form";

interface Profiles {
  name: string;
  bio: string;
  avatar: string;
  userName: string;
  userAvatar: string;
}

function profiles(assistant: Profile | undefined, user: Profile | undefined): Profiles {
  return {
    name: assistant?.name ?? "",
    bio: assistant?.bio ?? "",
    avatar: assistant?.avatar ?? "",
    userName: user?.name ?? "",
    userAvatar: user?.avatar ?? "",
  };
}

/** A profile's picture with the buttons that choose or remove it; `whose` is "the assistant's" or "your". */
function Picture(props: { whose: string; src: string; onChange: (src: string) => void }) {
  const pick = useAction(async () => {
    const picture = await engine.pickAvatar();
    if (picture) props.onChange(picture);
  });
  return (
    <div class="settings-picture">
      {props.src ? <img src={props.src} alt={`${props.whose} picture`} width={56} height={56} /> : <span class="settings-no-picture" aria-hidden="true" />}
      <div class="settings-picture-actions">
        <button type="button" disabled={pick.busy} onClick={() => void pick.run()}>
          Choose {props.whose} picture…
        </button>
        {props.src && (
          <button type="button" onClick={() => props.onChange("")}>
            Remove {props.whose} picture
          </button>
        )}
      </div>
      <ErrorText text={pick.error} />
    </div>
  );
}

export function ProfileSettings() {
  const state = view.value;
  const stored = profiles(state?.assistant, state?.user);
  const draft = useDraft(stored);
  const shown = draft.shown;
  const save = () =>
    operate("assistant", {
      name: shown.name,
      bio: shown.bio,
      // The stored picture is kept when it was not changed.
      ...(shown.avatar !== stored.avatar ? { avatar: shown.avatar || null } : {}),
      user: { name: shown.userName, avatar: shown.userAvatar || null },
    });
  return (
    <GroupSection id="profiles" title="Profiles" intro="How the assistant and you are shown in the chats.">
      <DraftForm label="Profiles" dirty={draft.dirty} reset={draft.reset} save={save}>
        <fieldset class="settings-fields">
          <legend>Assistant</legend>
          <Picture whose="the assistant's" src={shown.avatar} onChange={(avatar) => draft.set({ avatar })} />
          <label class="field">
            <span>Name</span>
            <input type="text" value={shown.name} onInput={(event) => draft.set({ name: event.currentTarget.value })} />
          </label>
          <label class="field">
            <span>Bio (what the assistant is told about itself)</span>
            <textarea rows={4} value={shown.bio} onInput={(event) => draft.set({ bio: event.currentTarget.value })} />
          </label>
        </fieldset>
        <fieldset class="settings-fields">
          <legend>You</legend>
          <Picture whose="your" src={shown.userAvatar} onChange={(userAvatar) => draft.set({ userAvatar })} />
          <label class="field">
            <span>Your name</span>
            <input type="text" value={shown.userName} onInput={(event) => draft.set({ userName: event.currentTarget.value })} />
          </label>
        </fieldset>
      </DraftForm>
    </GroupSection>
  );
}
