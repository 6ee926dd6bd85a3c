import { AboutSection } from './AboutSection';
import { AccountSection } from './AccountSection';
import { Appearance } from './Appearance';
import { FileAccess } from './FileAccess';
import { OperatorPermissions } from './OperatorPermissions';
import { PhoneApprovals } from './PhoneApprovals';

export function GeneralTab() {
  return (
    <div className="flex flex-col gap-4">
      <Appearance />
      <OperatorPermissions />
      <FileAccess />
      <PhoneApprovals />
      <AccountSection />
      <AboutSection />
    </div>
  );
}
