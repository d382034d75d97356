// Social profiles: the avatar with its picture viewer, the profile card and
// the details behind it, and private notes.
export * from "./details";
export * from "./imageCheck";
export { initialsOf, pictureAddress, PlayerAvatar, type PlayerAvatarProps } from "./PlayerAvatar";
export { NOTE_LIMIT, noteKey, readPrivateNote, savePrivateNote } from "./privateNotes";
export { ProfileCard, type ProfileCardProps } from "./ProfileCard";
export { ownPlayer, ProfileCardLayer, type ProfileCardTarget, type ProfileMembers, profileSlice } from "./profileSlice";
