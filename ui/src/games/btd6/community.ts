// The community catalogue's form of a row of the social backend's BTD6
// submissions table.

export interface CommunitySubmission {
  id: string;
  ownerId: string;
  creatorName: string;
  ownedByCurrentUser: boolean;
  displayName: string;
  description: string;
  version: string;
  fileName: string;
  storagePath: string;
  iconStoragePath: string | null;
  iconUrl: string | null;
  sha256: string;
  sizeBytes: number;
  riskSignals: string[];
  status: string;
  downloadCount: number;
  createdAt: string;
}
