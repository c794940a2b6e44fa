// Memory protection unit set-up of the start-up.
#ifndef HL_SYS_MPU_H
#define HL_SYS_MPU_H

// Programs all regions (flash, RAM, peripheral frames; the rest disabled),
// turns the background region on and enables the MPU.
extern "C" void _mpuInit_(void);

#endif // HL_SYS_MPU_H
